// Move-only owners for the OpenSSL objects the project holds, OpenSSL's error queue turned
// into kit::Error, the secure random source and PEM block reading.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/error.h"

namespace platform::ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using Owner = std::unique_ptr<T, Deleter<Free>>;

using Bio = Owner<BIO, BIO_free_all>;
using Bignum = Owner<BIGNUM, BN_free>;
using Integer = Owner<ASN1_INTEGER, ASN1_INTEGER_free>;
using OctetString = Owner<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Time = Owner<ASN1_TIME, ASN1_TIME_free>;
using Pkey = Owner<EVP_PKEY, EVP_PKEY_free>;
using CipherCtx = Owner<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Cert = Owner<X509, X509_free>;
using Name = Owner<X509_NAME, X509_NAME_free>;
using Extension = Owner<X509_EXTENSION, X509_EXTENSION_free>;
using GeneralNames = Owner<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralName = Owner<GENERAL_NAME, GENERAL_NAME_free>;
using AuthorityKeyId = Owner<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using Store = Owner<X509_STORE, X509_STORE_free>;
using StoreCtx = Owner<X509_STORE_CTX, X509_STORE_CTX_free>;

// Takes the reasons waiting in this thread's OpenSSL error queue and empties it:
// "what: reason" ("what" alone when OpenSSL left no reason).
kit::Error Error(std::string_view what);

// Fills `out` from OpenSSL's secure random source.
kit::Status RandomBytes(std::span<std::uint8_t> out);

// A memory BIO over `data`, which must outlive it. Null only when out of memory.
Bio ReadBio(std::string_view data);
// Everything written so far into a memory BIO.
std::string BioText(BIO* bio);

// The first PEM block of a text: its type ("CERTIFICATE", ...) and decoded bytes. Text before
// the block is skipped, as PEM readers do. Nullopt when the text holds no well-formed block.
struct PemBlock {
  std::string type;
  std::vector<std::uint8_t> bytes;
};
std::optional<PemBlock> FirstPemBlock(std::string_view text);

// The PEM text of one block of `type` (Base64 body in lines of 64 characters).
kit::Result<std::string> PemEncode(std::string_view type, std::span<const std::uint8_t> bytes);

}  // namespace platform::ossl
