// The update signing key, a build setting. This file defines nothing else, so
// that a test build of the program can link its own copy compiled with a test
// key: the linker then never takes this one from the core library.
#include "base/globals.h"

#ifndef VORN_UPDATE_PUBKEY_B64
#define VORN_UPDATE_PUBKEY_B64 ""
#endif

namespace vorn {

const char* UpdatePublicKey() { return VORN_UPDATE_PUBKEY_B64; }

}  // namespace vorn
