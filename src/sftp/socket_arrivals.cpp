/*
 * Asks the kernel how many bytes wait, without taking them out.
 */
#include "sftp/socket_arrivals.h"

#include <sys/ioctl.h>

bool g_HasUnreadBytes(int socket) {
    int unread = 0;
    return socket >= 0 && ::ioctl(socket, FIONREAD, &unread) == 0 && unread > 0;
}
