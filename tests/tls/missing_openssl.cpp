// Built as a libssl.so.3 that has none of OpenSSL's functions, found first
// through LD_LIBRARY_PATH: TLS must then be reported as unavailable.
