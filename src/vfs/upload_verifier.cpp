/*
 * Keeps one process-wide verifier pointer in an atomic, so threads may read it during
 * registration.
 */
#include "vfs/upload_verifier.h"

#include <atomic>

namespace {

std::atomic<IUploadVerifier*> g_uploadVerifier{nullptr};

}  // namespace

void g_SetUploadVerifier(IUploadVerifier* verifier) { g_uploadVerifier = verifier; }

IUploadVerifier* g_GetUploadVerifier() { return g_uploadVerifier; }
