/*
 * Answers the transfer, listing and data-connection commands with a fixed 502, opening no
 * connection and moving no bytes, while the two end methods do nothing.
 */
#include "ftp/command_parser.h"

// Placeholders until these commands are built; this file goes when they land.
void CCommandParser::CmdPasv() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdEpsv() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdRetr() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdStor() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdAppe() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdList() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdNlst() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdMlst() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdMlsd() {
    SendResponse("502 Command not implemented.");
}

void CCommandParser::CmdAbor() {
    SendResponse("502 Command not implemented.");
}

// The parameters are unnamed because they are ignored: whatever the arguments, a call makes one
// 502 reply.
void CCommandParser::Transfer(const CStdStr&, int) {
    SendResponse("502 Command not implemented.");
}

// Sends nothing, so a call after a refused Transfer adds no second reply to its 502.
void CCommandParser::DownloadEnd() {}

void CCommandParser::UploadEnd() {}
