#pragma once

// A user's allowed protocols (bits) and a session's protocol (one bit).
enum ConnectionProtocol : int {
    CON_PROTOCOL_FTP = 1,
    CON_PROTOCOL_FTPS_EXPLICIT_SSL = 2,
    CON_PROTOCOL_FTPS_IMPLICIT_SSL = 4,
    CON_PROTOCOL_WEB = 8,
    CON_PROTOCOL_WEB_SSL = 16,
    CON_PROTOCOL_SSH = 32,
};

// Results of the login check and of connection admission.
enum UserCheckResult : int {
    OK_CHECK_CONNECTION = 1,
    ERROR_PASS = -1,
    ERROR_MAX_CONNECT_ACCOUNT = -2,
    ERROR_MAX_IP_ACCOUNT = -3,
    ERROR_IP_BANNED = -4,
    ERROR_UNKNOWN = -5,
    ERROR_USER_EXPIRED = -6,
    ERROR_PROTOCOL_FORBIDDEN = -7,
    ERROR_ACCOUNT_DISABLED_TULF = -8,
    ERROR_ACCESS_TIME = -9,
    ERROR_MAX_CONNECT_GROUP = -10,
    ERROR_MAX_IP_GROUP = -11,
    ERROR_MAX_CONNECT_DOMAIN = -12,
    ERROR_MAX_IP_DOMAIN = -13,
    ERROR_GUEST_ENABLED = -14,
    // The account store did not answer (down, unreachable or out of time): nothing is known
    // about the name or the password.
    ERROR_STORE_UNREACHABLE = -15,
};

// Results of a user's own password change.
enum ChangePassResult : int {
    CHANGE_PASS_OK = 0,
    CHANGE_PASS_NOT_ALLOWED = 1,
    CHANGE_PASS_WRONG_OLD = 2,
    CHANGE_PASS_TOO_SHORT = 3,
    CHANGE_PASS_UNAVAILABLE = 4,  // no such cached user, expired, or no domain options
    CHANGE_PASS_NEED_DIGIT = 5,
    CHANGE_PASS_NEED_LOWERCASE = 6,
    CHANGE_PASS_NEED_UPPERCASE = 7,
    CHANGE_PASS_NEED_OTHER = 8,
    // The store did not take the new password, so the old one stays in force: a refused write
    // (a full disk), a store that cannot be reached, or one that stopped answering after the
    // write was sent, which may have stored it.
    CHANGE_PASS_NOT_STORED = 9,
    CHANGE_PASS_STORE_UNREACHABLE = 10,
    CHANGE_PASS_OUTCOME_UNKNOWN = 11,
};
