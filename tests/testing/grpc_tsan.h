// Included once by the main file of every test program that runs gRPC.
//
// Debian's gRPC, its TLS and protobuf libraries are not built with
// ThreadSanitizer. Their synchronisation (absl mutexes, atomics, sockets) is
// invisible to it, so the memory operations they do inside themselves show
// as races between gRPC's threads. Under ThreadSanitizer these programs
// therefore ignore the interceptors called from uninstrumented libraries;
// every access made by this project's code is still checked.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif
