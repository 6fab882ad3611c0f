// TLS set-up of the secure WebSocket transport on plain OpenSSL contexts: the
// protocol and cipher policy, the endpoint's certificate and key, and the roots a
// dialer trusts. No Beast or Asio here, so this compiles in seconds.
#pragma once

#include <openssl/types.h>

#include <string>

#include "sync/error.h"

namespace wamp::wsdetail {

// The OpenSSL error queue as text (and emptied); "unknown OpenSSL error" when empty.
std::string opensslErrors();

// A small file (at most 1 MiB), read through a close-on-exec descriptor.
kit::Result<std::string> readPem(const std::string& path);

// TLS 1.2 with forward-secret authenticated ciphers, or TLS 1.3; no compression,
// no renegotiation.
kit::Status restrictTls(SSL_CTX* ctx);

// Loads the certificate chain (leaf first) and its private key, and checks that
// they match. Errors name the file at fault.
kit::Status useIdentity(SSL_CTX* ctx, const std::string& chainFile, const std::string& keyFile);

// Trusts every certificate of a PEM file as a root. Errors name the file.
kit::Status trustRoots(SSL_CTX* ctx, const std::string& file);

}  // namespace wamp::wsdetail
