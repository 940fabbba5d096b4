#include "ftp/command_parser.h"

// Placeholders until these commands are built; this file goes when they land.
void CCommandParser::CmdSite() {
    SendResponse("502 Command not implemented.");
}

