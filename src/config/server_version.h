#pragma once

// How the server names itself in replies, banners and message variables.
inline constexpr char SERVER_NAME[] = "Tulm FTP Server";
inline constexpr char SERVER_VERSION[] = "1.0.0";
