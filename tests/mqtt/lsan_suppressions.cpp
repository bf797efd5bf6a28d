// Read by LeakSanitizer in the ASan tree; unused elsewhere. libmosquitto 2.0
// makes one OpenSSL UI method at its first TLS connection and never frees it,
// not even in mosquitto_lib_cleanup: once per process, and not ours to mend.
// The fast unwinder sees no further than OpenSSL's allocator, so the rule
// names the library; nothing of ours allocates with OpenSSL.
extern "C" const char *__lsan_default_suppressions();
extern "C" const char *__lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
