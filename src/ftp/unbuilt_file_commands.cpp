/*
 * Refuses each of these commands with the same fixed 502 reply and does nothing else. A real
 * definition elsewhere must replace the one here in the same change, or the link fails on
 * duplicates.
 */
#include "ftp/command_parser.h"

// Placeholders until these commands are built; this file goes when they land.
void CCommandParser::CmdDele() {
    SendResponse("502 Command not implemented.");
}

// Refusing with 502 instead of 350 ends the rename here; no source name is kept for CmdRnto.
void CCommandParser::CmdRnfr() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdRnto() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdSize() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdXcrc() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdMdtm() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdMfmt() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdMfct() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdMff() {
    SendResponse("502 Command not implemented.");
}

