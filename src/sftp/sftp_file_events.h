#pragma once

// Indices of the SSH events that the file requests raise, in the domain's SSH event table;
// the before-events can refuse the operation.
enum SftpFileEvent : int {
    SSH_EVENT_DIR_CREATED = 3,
    SSH_EVENT_DIR_DELETED = 4,
    SSH_EVENT_FILE_BANNED = 6,
    SSH_EVENT_FILE_DELETED = 7,
    SSH_EVENT_FILE_DOWNLOADED = 8,
    SSH_EVENT_FILE_RENAMED = 9,
    SSH_EVENT_FILE_UPLOADED = 10,
    SSH_EVENT_QUOTA_EXCEEDED = 11,
    SSH_EVENT_EXCEED_LIMIT = 15,
    SSH_EVENT_BEFORE_FILE_DOWNLOADED = 21,
    SSH_EVENT_BEFORE_FILE_UPLOADED = 22,
    SSH_EVENT_BEFORE_FILE_DELETED = 23,
    SSH_EVENT_BEFORE_DIR_DELETED = 24,
};
