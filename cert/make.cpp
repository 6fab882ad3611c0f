// Making the root and the server certificate with OpenSSL.
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "cert/detail.h"
#include "platform/files.h"

namespace cert::detail {

namespace {

namespace ossl = platform::ossl;

constexpr std::size_t kSerialBytes = 16;  // serials drawn uniformly below 2^128

// A null key from EVP_RSA_gen means generation failed; the failure is reported under this label.
kit::Result<ossl::Pkey> rsaKey(unsigned bits) {
  ossl::Pkey key(EVP_RSA_gen(bits));
  if (!key) return ossl::Error("generating an RSA key");
  return key;
}

kit::Result<ossl::Integer> randomSerial() {
  unsigned char bytes[kSerialBytes];
  if (auto st = ossl::RandomBytes(bytes); !st) return std::move(st).error();
  // The 16 bytes are read as a big-endian unsigned number, so the serial is never negative, and
  // leading zero bytes only make it shorter.
  ossl::Bignum bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  // A failure in either BN_bin2bn or the conversion leaves `serial` null and gives the one error
  // "serial number".
  ossl::Integer serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial) return ossl::Error("serial number");
  return serial;
}

kit::Result<ossl::Name> makeName(std::initializer_list<std::pair<int, std::string_view>> attrs) {
  ossl::Name name(X509_NAME_new());
  if (!name) return ossl::Error("certificate name");
  for (const auto& [nid, value] : attrs) {
    // Location -1 appends each attribute and set 0 gives it its own RDN, so the name keeps the
    // order of `attrs`. A value the attribute's rules reject stops the whole name, and the error
    // names the attribute and the value.
    if (X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      return ossl::Error(std::string("certificate name: ") + OBJ_nid2sn(nid) + " \"" +
                         std::string(value) + "\"");
    }
  }
  return name;
}

// SHA-1 of the subjectPublicKey bit string of the certificate's SubjectPublicKeyInfo.
kit::Result<ossl::OctetString> keyIdentifier(X509* cert) {
  const unsigned char* key = nullptr;
  int keyLen = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  ossl::OctetString id(ASN1_OCTET_STRING_new());
  // The key bits are read from the certificate, so its public key must already be set, as newCert
  // does. SHA-1 gives 20 bytes; any failing step gives the same error.
  if (!id ||
      X509_PUBKEY_get0_param(nullptr, &key, &keyLen, nullptr, X509_get_X509_PUBKEY(cert)) != 1 ||
      EVP_Digest(key, keyLen, md, &mdLen, EVP_sha1(), nullptr) != 1 ||
      ASN1_OCTET_STRING_set(id.get(), md, static_cast<int>(mdLen)) != 1) {
    return ossl::Error("subject key identifier");
  }
  return id;
}

// An extension from OpenSSL's configuration syntax; used for fixed texts only.
kit::Status addConfigured(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate itself is the subject in the context, and no issuer certificate is given. With
  // nodb there is no configuration database to resolve section references.
  X509V3_set_ctx(&ctx, nullptr, cert, nullptr, nullptr, 0);
  ossl::Extension ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return ossl::Error(std::string("extension ") + OBJ_nid2sn(nid));
  }
  return kit::Ok();
}

kit::Status addValue(X509* cert, int nid, void* value, bool critical) {
  // X509_add1_ext_i2d encodes `value` without taking it over, so the caller keeps owning it.
  // X509V3_ADD_DEFAULT makes a second extension of the same kind an error rather than a
  // replacement.
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return ossl::Error(std::string("extension ") + OBJ_nid2sn(nid));
  }
  return kit::Ok();
}

kit::Status addDnsName(X509* cert, std::string_view host) {
  ossl::GeneralNames names(sk_GENERAL_NAME_new_null());
  ossl::GeneralName name(GENERAL_NAME_new());
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (!names || !name || !dns ||
      ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
    // Until set0_value below, `dns` belongs to no wrapper, so this path frees it by hand.
    ASN1_IA5STRING_free(dns);
    return ossl::Error("subject alternative name");
  }
  GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns);  // `name` owns `dns` from here
  // The push returns the new count, so zero or less is a failure; `name` then still holds `dns`.
  if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) {
    return ossl::Error("subject alternative name");
  }
  name.release();  // owned by `names`
  // The result is one GEN_DNS entry holding `host` as given. `names` stays owned here because
  // addValue only encodes it.
  return addValue(cert, NID_subject_alt_name, names.get(), false);
}

kit::Status addAuthorityKeyId(X509* cert, const ASN1_OCTET_STRING* rootKeyId) {
  ossl::AuthorityKeyId aki(AUTHORITY_KEYID_new());
  // The identifier is duplicated so that `aki` owns its copy. Only keyid is set; the issuer and
  // serial fields stay empty.
  if (!aki || !(aki->keyid = ASN1_OCTET_STRING_dup(rootKeyId))) {
    return ossl::Error("authority key identifier");
  }
  return addValue(cert, NID_authority_key_identifier, aki.get(), false);
}

// A version 3 certificate with the fields every certificate here has.
kit::Result<ossl::Cert> newCert(const ASN1_INTEGER* serial, X509_NAME* subject, X509_NAME* issuer,
                                EVP_PKEY* key, std::time_t notBefore) {
  ossl::Cert cert(X509_new());
  // The X509_set_* calls copy the serial and the names, so one name can serve several
  // certificates. notAfter is notBefore plus kValidityDays days and zero seconds.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), const_cast<ASN1_INTEGER*>(serial)) != 1 ||
      X509_set_subject_name(cert.get(), subject) != 1 ||
      X509_set_issuer_name(cert.get(), issuer) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) ||
      !ASN1_TIME_adj(X509_getm_notAfter(cert.get()), notBefore, kValidityDays, 0) ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return ossl::Error("certificate");
  }
  return cert;
}

kit::Status sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return ossl::Error("signing the certificate");
  return kit::Ok();
}

kit::Result<std::string> certPem(X509* cert) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return ossl::Error("encoding certificate");
  return ossl::BioText(bio.get());
}

kit::Result<std::string> keyPem(EVP_PKEY* key) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  // A null cipher and a null password callback mean the key is written unencrypted.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return ossl::Error("encoding private key");
  }
  return ossl::BioText(bio.get());
}

struct Made {
  std::string root, client, clientKey;  // PEM texts
};

kit::Result<Made> makeCerts(const Names& names) {
  // One `now` is the notBefore of both certificates, so their validity windows match exactly.
  const std::time_t now = std::time(nullptr);
  const auto& s = names.subject;

  auto rootKey = rsaKey(3072);
  if (!rootKey) return std::move(rootKey).error();
  auto rootSerial = randomSerial();
  if (!rootSerial) return std::move(rootSerial).error();
  // The root's subject takes four attributes from `names` and a fixed common name. It is passed as
  // both subject and issuer below, which makes the root self-signed.
  auto rootName = makeName({{NID_countryName, s.country},
                            {NID_stateOrProvinceName, s.province},
                            {NID_localityName, s.locality},
                            {NID_organizationName, s.organisation},
                            {NID_commonName, "Tarv Brevane Root CA"}});
  if (!rootName) return std::move(rootName).error();
  auto root = newCert(rootSerial->get(), rootName->get(), rootName->get(), rootKey->get(), now);
  if (!root) return std::move(root).error();
  // This must follow newCert, which set the key the identifier is hashed from. The identifier is
  // used twice: as the root's subject key identifier and as the server's authority key identifier.
  auto rootKeyId = keyIdentifier(root->get());
  if (!rootKeyId) return std::move(rootKeyId).error();
  // Every call in the braced list runs, left to right, before the loop checks any result. That
  // puts signing after all the extensions it must cover, and the loop returns the first failure in
  // list order. pathlen:0 limits the root to signing end-entity certificates.
  for (auto st : {addConfigured(root->get(), NID_key_usage, "critical,keyCertSign"),
                  addConfigured(root->get(), NID_ext_key_usage, "serverAuth"),
                  addConfigured(root->get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"),
                  addValue(root->get(), NID_subject_key_identifier, rootKeyId->get(), false),
                  sign(root->get(), rootKey->get())}) {
    if (!st) return std::move(st).error();
  }

  auto serverKey = rsaKey(2048);
  if (!serverKey) return std::move(serverKey).error();
  auto serverSerial = randomSerial();
  if (!serverSerial) return std::move(serverSerial).error();
  // `host` is both the common name here and the single DNS entry of the subject alternative name
  // below.
  auto serverName =
      makeName({{NID_organizationName, s.organisation}, {NID_commonName, names.host}});
  if (!serverName) return std::move(serverName).error();
  // The issuer name is the root's, and the list below signs with the root's key, which chains the
  // server to the root.
  auto server =
      newCert(serverSerial->get(), serverName->get(), rootName->get(), serverKey->get(), now);
  if (!server) return std::move(server).error();
  for (auto st :
       {addConfigured(server->get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"),
        addConfigured(server->get(), NID_ext_key_usage, "serverAuth"),
        addConfigured(server->get(), NID_basic_constraints, "critical,CA:FALSE"),
        addDnsName(server->get(), names.host), addAuthorityKeyId(server->get(), rootKeyId->get()),
        sign(server->get(), rootKey->get())}) {
    if (!st) return std::move(st).error();
  }

  // Made holds no root private key, so the root key goes out of scope when this function returns.
  auto rootPem = certPem(root->get());
  if (!rootPem) return std::move(rootPem).error();
  auto serverPem = certPem(server->get());
  if (!serverPem) return std::move(serverPem).error();
  auto serverKeyPem = keyPem(serverKey->get());
  if (!serverKeyPem) return std::move(serverKeyPem).error();
  return Made{std::move(*rootPem), std::move(*serverPem), std::move(*serverKeyPem)};
}

}  // namespace

kit::Status createLocalCerts(const Files& files, const Names& names) {
  auto made = makeCerts(names);
  if (!made) return std::move(made).error();

  // Renamed in this order, "root.pem" last: it alone tells Ensure that the set is complete.
  std::vector<platform::PendingFile> pending;
  // Each file is first written under a pending name. A write failure returns before anything is
  // removed or renamed.
  for (const auto& [path, content] :
       {std::pair{&files.clientKey, &made->clientKey}, std::pair{&files.client, &made->client},
        std::pair{&files.root, &made->root}}) {
    auto file = platform::PendingFile::Write(*path, *content, 0644);
    if (!file) return std::move(file).error();
    pending.push_back(std::move(*file));
  }
  // ENOENT counts as success, as on a first run when there is no root yet.
  if (::unlink(files.root.c_str()) != 0 && errno != ENOENT) {
    return kit::ErrnoError("remove " + files.root, errno);
  }
  // A failed Commit returns at once. Files committed before it keep their new content, and
  // "root.pem" stays absent.
  for (auto& file : pending) {
    if (auto st = file.Commit(); !st) return st;
  }
  return kit::Ok();
}

}  // namespace cert::detail
