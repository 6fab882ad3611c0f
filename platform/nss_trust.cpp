#include "platform/nss_trust.h"

#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/files.h"
#include "platform/openssl.h"

namespace platform {
namespace {

kit::Error nssError(std::string_view what) {
  const PRErrorCode code = PORT_GetError();
  const char* text = PORT_ErrorToString(code);
  const char* name = PR_ErrorToName(code);
  return kit::Error(std::string(what) + ": " + (text && *text ? text : "unknown error") +
                    (name ? std::string(" (") + name + ")" : std::string()));
}

struct ContextCloser {
  void operator()(NSSInitContext* c) const { NSS_ShutdownContext(c); }
};
struct SlotFree {
  void operator()(PK11SlotInfo* s) const { PK11_FreeSlot(s); }
};
struct CertFree {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
struct CertListFree {
  void operator()(CERTCertList* l) const { CERT_DestroyCertList(l); }
};

bool sameDer(const SECItem& a, const std::vector<std::uint8_t>& b) {
  return a.len == b.size() && std::memcmp(a.data, b.data(), b.size()) == 0;
}

bool sameTrust(const CERTCertTrust& a, const CERTCertTrust& b) {
  return a.sslFlags == b.sslFlags && a.emailFlags == b.emailFlags &&
         a.objectSigningFlags == b.objectSigningFlags;
}

}  // namespace

std::string UserNssDatabase(const std::string& home) {
  return home + "/.pki/nssdb";
}

kit::Result<NssTrustChange> EnsureNssTrust(const std::string& dbDir, const std::string& rootPem,
                                           const std::string& nickname) {
  auto pem = ReadFile(rootPem, 1 << 20);
  if (!pem) return std::move(pem).error();
  auto block = ossl::FirstPemBlock(*pem);
  if (!block || block->type != "CERTIFICATE") {
    return kit::Error(rootPem + ": no certificate");
  }

  std::error_code ec;
  if (!std::filesystem::is_directory(dbDir, ec)) {
    std::filesystem::create_directories(dbDir, ec);
    if (ec) return kit::Error("create " + dbDir + ": " + ec.message());
    std::filesystem::permissions(dbDir, std::filesystem::perms::owner_all, ec);
  }

  const std::string config = "sql:" + dbDir;
  std::unique_ptr<NSSInitContext, ContextCloser> context(NSS_InitContext(
      config.c_str(), "", "", "secmod.db", nullptr, NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE));
  if (!context) return nssError("open NSS database " + dbDir);
  std::unique_ptr<PK11SlotInfo, SlotFree> slot(PK11_GetInternalKeySlot());
  if (!slot) return nssError("NSS internal slot");
  if (PK11_NeedUserInit(slot.get()) && PK11_InitPin(slot.get(), "", "") != SECSuccess) {
    return nssError("initialise NSS database " + dbDir);
  }
  if (PK11_Authenticate(slot.get(), PR_TRUE, nullptr) != SECSuccess) {
    return nssError("log in to NSS database " + dbDir);
  }

  NssTrustChange change;
  std::unique_ptr<CERTCertificate, CertFree> ours;
  if (std::unique_ptr<CERTCertList, CertListFree> list{
          PK11_FindCertsFromNickname(nickname.c_str(), nullptr)}) {
    for (CERTCertListNode* node = CERT_LIST_HEAD(list.get()); !CERT_LIST_END(node, list.get());
         node = CERT_LIST_NEXT(node)) {
      if (sameDer(node->cert->derCert, block->bytes)) {
        ours.reset(CERT_DupCertificate(node->cert));
      } else if (SEC_DeletePermCertificate(node->cert) == SECSuccess) {
        ++change.removed;
      } else {
        return nssError("remove the older certificate \"" + nickname + "\"");
      }
    }
  }

  SECItem der{siBuffer, block->bytes.data(), static_cast<unsigned>(block->bytes.size())};
  if (!ours) {
    // The user's own copy, under a name of their choosing: when it already trusts web sites, it
    // stays as the user keeps it.
    ours.reset(PK11_FindCertFromDERCertItem(slot.get(), &der, nullptr));
    CERTCertTrust trust{};
    if (ours && CERT_GetCertTrust(ours.get(), &trust) == SECSuccess &&
        (trust.sslFlags & CERTDB_TRUSTED_CA) != 0) {
      return change;
    }
  }
  if (!ours) {
    ours.reset(CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &der, nullptr, PR_FALSE, PR_TRUE));
    if (!ours) return nssError(rootPem);
    if (PK11_ImportCert(slot.get(), ours.get(), CK_INVALID_HANDLE, nickname.c_str(), PR_FALSE) !=
        SECSuccess) {
      return nssError("add \"" + nickname + "\" to " + dbDir);
    }
    change.added = true;
  }

  CERTCertTrust wanted{}, current{};
  if (CERT_DecodeTrustString(&wanted, "C,,") != SECSuccess) return nssError("trust flags");
  if (CERT_GetCertTrust(ours.get(), &current) != SECSuccess || !sameTrust(current, wanted)) {
    if (CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), ours.get(), &wanted) != SECSuccess) {
      return nssError("trust \"" + nickname + "\" in " + dbDir);
    }
    change.trustSet = true;
  }
  ours.reset();  // before the context closes
  return change;
}

}  // namespace platform
