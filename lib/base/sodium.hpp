// libsodium's one-time initialisation, shared by every user of the library in the process.
#pragma once

namespace lib {

// SodiumReady initialises libsodium on first use, once for the whole process, and reports
// whether that worked. Call it before any other libsodium function.
bool SodiumReady();

}  // namespace lib
