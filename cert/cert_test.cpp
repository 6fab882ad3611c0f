/*
 * Exercises the authority against real files in temporary folders. The store is a CA folder whose
 * update command is a fake that records its calls. Made builds certificate sets once per process
 * and checks them with OpenSSL: names, keys, extensions, validity, serials, PEM layout, chain
 * verification and a real TLS handshake over a socket pair. Fixture builds a complete Authority
 * over its own data, CA, Firefox and policy paths, for the Install, Ensure and Uninstall tests.
 * Those tests cover partial failures, the Firefox policy edits and their exact undoing, and
 * deletion of store entries by serial number.
 */
#include "cert/cert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "cert/detail.h"
#include "platform/ca_folder.h"
#include "platform/fd.h"
#include "platform/testing.h"

namespace cert {
namespace {

namespace ossl = platform::ossl;
using namespace platform::testing;

// The subject is value-initialised, so the root name the tests expect is whatever a
// default-constructed shared::CertificateSubject yields through createLocalCerts.
Names defaultNames(std::string host = "localhost") {
  return {std::move(host), {}};
}

// A load failure is recorded as a non-fatal failure naming the file, and null is returned so that
// the caller's ASSERT_TRUE ends the test.
ossl::Cert readCert(const std::string& file) {
  auto cert = detail::loadCert(file);
  EXPECT_TRUE(cert.ok()) << file;
  return cert.ok() ? std::move(*cert) : nullptr;
}

// Yields (short name, raw bytes) pairs in certificate order, so a comparison checks both order and
// values, for example {"O","Tarv"}, {"CN","localhost"}.
std::vector<std::pair<std::string, std::string>> nameEntries(const X509_NAME* name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    out.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                     std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                 ASN1_STRING_length(data)));
  }
  return out;
}

// Critical flag of an extension; nullopt when the certificate does not have it.
std::optional<bool> critical(X509* cert, int nid) {
  // Looks at the first occurrence of the extension only.
  const int at = X509_get_ext_by_NID(cert, nid, -1);
  if (at < 0) return std::nullopt;
  return X509_EXTENSION_get_critical(X509_get_ext(cert, at)) != 0;
}

std::vector<std::string> extendedKeyUsages(X509* cert) {
  std::vector<std::string> out;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  // A missing extension leaves eku null, and the loop guard then yields an empty list.
  for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku); ++i) {
    out.push_back(OBJ_nid2sn(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i))));
  }
  EXTENDED_KEY_USAGE_free(eku);
  return out;
}

std::string bytesOf(const ASN1_OCTET_STRING* s) {
  // A missing identifier maps to "", so an absent key identifier compares equal only to another
  // absent one.
  return s ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         ASN1_STRING_length(s))
           : "";
}

// An authority over temporary folders: data folder, a CA folder with a fake update command, two
// Firefox candidate folders (neither exists unless a test makes it), a policy file of its own.
// The trust module as the tests name it (it need not exist for them).
constexpr char kModule[] = "/usr/lib/pkcs11/p11-kit-trust.so";

// Members are initialised in declaration order, and every path below is built from dir, so dir
// must stay first.
struct Fixture {
  TempDir dir;
  Files files = FilesIn(dir / "data");
  std::string ca = dir / "ca";
  // A fake update command inside the temporary folder. The store runs it after each change, and
  // tests read its calls or make it fail.
  FakeCommand update{dir.path(), "update"};
  std::vector<std::string> firefox{dir / "firefox-esr", dir / "firefox"};
  std::string policyFile = dir / "etc/firefox/policies/policies.json";

  // Only the CA folder is created. The data folder and the Firefox folders are left for Install or
  // the test to make.
  Fixture() { std::filesystem::create_directory(ca); }
  FirefoxSettings firefoxSettings() const {
    return {.dirs = firefox, .policyFile = policyFile, .trustModule = kModule};
  }
  // Each call gives a new store over the same folder, so a test can inspect what the authority's
  // own store wrote.
  platform::CaFolderStore store() const {
    return platform::CaFolderStore({.folder = ca, .updateCommand = {update.path()}});
  }
  // Each call builds a fresh Authority with its own store object. State shared between calls lives
  // only in the folders.
  Authority authority(Names names = defaultNames()) const {
    return Authority(files, std::move(names), firefoxSettings(),
                     std::make_unique<platform::CaFolderStore>(store()));
  }
  std::vector<std::string> storeFiles() const { return List(ca); }
  // Puts a set of files made earlier in place, as if installed.
  void place(const Files& made) const {
    // Copies rather than moves, so the shared sets from Made stay intact for later tests in the
    // same process.
    std::filesystem::create_directories(files.dir);
    for (auto [from, to] : {std::pair{made.root, files.root},
                            {made.client, files.client},
                            {made.clientKey, files.clientKey}}) {
      std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    }
  }
};

// Certificate sets made once per test program (each on first use: CTest runs every test in a
// process of its own) for the tests that only look at certificates.
class Made : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    // Runs after the suite's last test, so each set is made at most once per process and removed
    // at the end.
    delete dir_;
    dir_ = nullptr;
  }
  static const Files& set(const std::string& name) {
    if (dir_ == nullptr) dir_ = new TempDir;
    Files files = FilesIn(*dir_ / name);
    // An existing "root.pem" means the set was made earlier in this process, and it is reused.
    if (!Exists(files.root)) {
      std::filesystem::create_directories(files.dir);
      // Two clock readings around the creation bound notBefore for the validity test. They are
      // only recorded when the set is made here.
      const std::time_t before = std::time(nullptr);
      EXPECT_TRUE(detail::createLocalCerts(files, defaultNames()).ok());
      madeBetween_[name] = {before, std::time(nullptr)};
    }
    // The reference stays valid because std::map never moves its elements on insertion.
    return sets_[name] = files;
  }
  // Initialised in each test object, so every Made test has set "a" ready before its body runs.
  const Files& a_ = set("a");
  static inline TempDir* dir_;
  static inline std::map<std::string, Files> sets_;
  static inline std::map<std::string, std::pair<std::time_t, std::time_t>> madeBetween_;
};

TEST_F(Made, RootCertificateIsAsTheTableSays) {
  ossl::Cert root = readCert(a_.root);
  ASSERT_TRUE(root);
  // X509_VERSION_3 is the encoded value 2, which stands for version 3.
  EXPECT_EQ(X509_get_version(root.get()), X509_VERSION_3);
  const std::vector<std::pair<std::string, std::string>> subject{
      {"C", "NO"}, {"ST", "Oslo"}, {"L", "Oslo"}, {"O", "Tarv"}, {"CN", "Tarv Brevane Root CA"}};
  EXPECT_EQ(nameEntries(X509_get_subject_name(root.get())), subject);
  EXPECT_EQ(nameEntries(X509_get_issuer_name(root.get())), subject);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(root.get())), EVP_PKEY_RSA);
  // The root key is RSA 3072; the server key checked in the next test is 2048.
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(root.get())), 3072);
  EXPECT_EQ(X509_get_signature_nid(root.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1);  // self-signed

  EXPECT_EQ(critical(root.get(), NID_key_usage), true);
  EXPECT_EQ(X509_get_key_usage(root.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN));
  EXPECT_EQ(critical(root.get(), NID_ext_key_usage), false);
  EXPECT_EQ(extendedKeyUsages(root.get()), std::vector<std::string>{"serverAuth"});
  EXPECT_EQ(critical(root.get(), NID_basic_constraints), true);
  EXPECT_TRUE(X509_get_extension_flags(root.get()) & EXFLAG_CA);
  // A path length of 0 lets the root sign end-entity certificates only, never another CA.
  EXPECT_EQ(X509_get_pathlen(root.get()), 0);
  // An optional that holds false still converts to true, so EXPECT_FALSE here passes only when the
  // extension is absent.
  EXPECT_FALSE(critical(root.get(), NID_authority_key_identifier));

  // Subject key identifier: SHA-1 of the subjectPublicKey bit string.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(X509_pubkey_digest(root.get(), EVP_sha1(), md, &len), 1);
  EXPECT_EQ(bytesOf(X509_get0_subject_key_id(root.get())),
            std::string(reinterpret_cast<char*>(md), len));
  // SHA-1 yields 20 bytes, which confirms that the identifier is the full digest.
  EXPECT_EQ(len, 20u);
}

TEST_F(Made, ServerCertificateIsAsTheTableSays) {
  ossl::Cert root = readCert(a_.root), server = readCert(a_.client);
  ASSERT_TRUE(root && server);
  EXPECT_EQ(X509_get_version(server.get()), X509_VERSION_3);
  EXPECT_EQ(nameEntries(X509_get_subject_name(server.get())),
            (std::vector<std::pair<std::string, std::string>>{{"O", "Tarv"}, {"CN", "localhost"}}));
  // Issuer and root subject must match exactly so that the chain can be built by name.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(server.get()), X509_get_subject_name(root.get())),
            0);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(server.get())), 2048);
  EXPECT_EQ(X509_get_signature_nid(server.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(root.get())), 1);

  auto* san = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(server.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(san, nullptr);
  // Exactly one alternative name, the host, and no IP or other entries.
  ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(san, 0);
  EXPECT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(bytesOf(dns->d.dNSName), "localhost");
  GENERAL_NAMES_free(san);

  EXPECT_EQ(critical(server.get(), NID_key_usage), true);
  EXPECT_EQ(X509_get_key_usage(server.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(extendedKeyUsages(server.get()), std::vector<std::string>{"serverAuth"});
  EXPECT_EQ(critical(server.get(), NID_basic_constraints), true);
  EXPECT_FALSE(X509_get_extension_flags(server.get()) & EXFLAG_CA);
  // -1 means the certificate carries no path length constraint. Not being a CA, it needs none.
  EXPECT_EQ(X509_get_pathlen(server.get()), -1);
  // As with the root's authority key identifier, this asserts that the extension is absent.
  EXPECT_FALSE(critical(server.get(), NID_subject_key_identifier));
  // The authority key identifier links the server certificate to the root's key. A set made by
  // another root would differ here.
  EXPECT_EQ(bytesOf(X509_get0_authority_key_id(server.get())),
            bytesOf(X509_get0_subject_key_id(root.get())));
}

TEST_F(Made, ValidityIsTwentyYearsOfDaysFromTheMoment) {
  ossl::Cert root = readCert(a_.root), server = readCert(a_.client);
  ASSERT_TRUE(root && server);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(root.get()),
                           X509_get0_notAfter(root.get())),
            1);
  // 7300 days is 20 × 365. ASN1_TIME_diff counts actual days, so the window is 7300 days exactly,
  // with no allowance for leap days.
  EXPECT_EQ(days, 7300);
  EXPECT_EQ(seconds, 0);
  // Root and server share one validity window, both start and end.
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(root.get()), X509_get0_notBefore(server.get())),
            0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(root.get()), X509_get0_notAfter(server.get())), 0);
  // Not backdated: made between the test's two clock readings.
  const auto [before, after] = madeBetween_["a"];
  // notBefore is not earlier than the first reading and not later than the second: it is taken
  // from the clock at creation.
  EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(root.get()), before), 0);
  EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(root.get()), after), 0);
}

TEST_F(Made, SerialNumbersAreFreshAndBelowTwoToThe128) {
  std::vector<ossl::Bignum> serials;
  // Four serials from two independent sets, so the check covers both a set's own pair and across
  // sets.
  for (const auto& file : {a_.root, a_.client, set("b").root, set("b").client}) {
    ossl::Cert cert = readCert(file);
    ASSERT_TRUE(cert);
    serials.emplace_back(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    EXPECT_FALSE(BN_is_negative(serials.back().get()));
    // At most 128 bits and non-negative. The pairwise loop below makes six comparisons for four
    // serials.
    EXPECT_LE(BN_num_bits(serials.back().get()), 128);
  }
  for (std::size_t i = 0; i < serials.size(); ++i) {
    for (std::size_t j = i + 1; j < serials.size(); ++j) {
      EXPECT_NE(BN_cmp(serials[i].get(), serials[j].get()), 0);
    }
  }
}

TEST_F(Made, FilesAreSinglePemBlocksAndTheKeyIsPkcs8) {
  const struct {
    std::string file, type;
  } files[] = {{a_.root, "CERTIFICATE"}, {a_.client, "CERTIFICATE"}, {a_.clientKey, "PRIVATE KEY"}};
  for (const auto& f : files) {
    const std::string text = ReadText(f.file);
    // rfind with position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind("-----BEGIN " + f.type + "-----\n", 0), 0u) << f.file;
    EXPECT_EQ(text.find("-----BEGIN", 1), std::string::npos) << f.file;  // one block only
    EXPECT_TRUE(text.ends_with("-----END " + f.type + "-----\n")) << f.file;
    std::istringstream lines(text);
    std::vector<std::string> body;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("-----")) body.push_back(line);
    }
    // Every base64 line but the last is exactly 64 characters; the last may be shorter.
    for (std::size_t i = 0; i + 1 < body.size(); ++i) EXPECT_EQ(body[i].size(), 64u) << f.file;
    EXPECT_LE(body.back().size(), 64u);
    struct stat st;
    ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
    // Only the permission bits are compared, so the file type bits in st_mode do not matter.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << f.file;
  }
  const std::string keyText = ReadText(a_.clientKey);
  auto bio = ossl::ReadBio(keyText);
  // PEM_read_bio_PrivateKey accepts several formats. The header check above is what pins the file
  // to PKCS#8.
  ossl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  ossl::Cert server = readCert(a_.client);
  EXPECT_EQ(X509_check_private_key(server.get(), key.get()), 1);
  // Exactly the three files remain: no temporary names survive a successful creation.
  EXPECT_EQ(List(a_.dir), (std::vector<std::string>{"client-key.pem", "client.pem", "root.pem"}));
}

// OpenSSL's own chain verification with the root as the only trust anchor.
int verifyChain(const Files& files, const char* host) {
  ossl::Cert root = readCert(files.root), server = readCert(files.client);
  ossl::Store store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root.get());
  ossl::StoreCtx ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), server.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Strict mode makes OpenSSL also reject encodings that lax parsing would tolerate.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  // The SSL server purpose requires the serverAuth usage in the chain.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // A flags value of 0 uses OpenSSL's default host matching rules.
  X509_VERIFY_PARAM_set1_host(param, host, 0);
  // The return value is ignored. The context's error code is the verdict, X509_V_OK on success.
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST_F(Made, ChainVerifiesForTheHostNameOnly) {
  EXPECT_EQ(verifyChain(a_, "localhost"), X509_V_OK);
  EXPECT_EQ(verifyChain(a_, "evil.example"), X509_V_ERR_HOSTNAME_MISMATCH);
  // A server certificate does not verify under another root.
  Files mixed = a_;
  // Both sets carry identical names, so only the keys differ. This proves verification rests on
  // the signature, not on the issuer name.
  mixed.root = set("b").root;
  EXPECT_NE(verifyChain(mixed, "localhost"), X509_V_OK);
}

// A TLS handshake over a socket pair: server with "client.pem" and "client-key.pem", client
// trusting only "root.pem" and checking the host name. Returns both sides' verdicts.
std::pair<bool, bool> handshake(const Files& files, const std::string& host) {
  int fds[2];
  // If the pair cannot be made, both sides report failure.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {false, false};
  platform::Fd serverFd(fds[0]), clientFd(fds[1]);
  using Ctx = ossl::Owner<SSL_CTX, SSL_CTX_free>;
  using Ssl = ossl::Owner<SSL, SSL_free>;
  Ctx serverCtx(SSL_CTX_new(TLS_server_method())), clientCtx(SSL_CTX_new(TLS_client_method()));
  // "client.pem" holds only the server certificate, so the client must already trust the root to
  // complete the chain.
  SSL_CTX_use_certificate_chain_file(serverCtx.get(), files.client.c_str());
  SSL_CTX_use_PrivateKey_file(serverCtx.get(), files.clientKey.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(clientCtx.get(), files.root.c_str(), nullptr);
  SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);
  Ssl server(SSL_new(serverCtx.get())), client(SSL_new(clientCtx.get()));
  SSL_set_fd(server.get(), serverFd.get());
  SSL_set_fd(client.get(), clientFd.get());
  // Sends SNI and also makes the client check the certificate's name against host.
  SSL_set_tlsext_host_name(client.get(), host.c_str());
  SSL_set1_host(client.get(), host.c_str());
  bool serverOk = false;
  // Both ends use blocking sockets, so the server side must run on its own thread while this
  // thread connects.
  std::thread accept([&] {
    serverOk = SSL_accept(server.get()) == 1;
    // Shutting down the failed side ends the peer's blocked read, so join cannot hang.
    if (!serverOk) ::shutdown(serverFd.get(), SHUT_RDWR);
  });
  const bool clientOk = SSL_connect(client.get()) == 1;
  if (!clientOk) ::shutdown(clientFd.get(), SHUT_RDWR);
  accept.join();
  return {serverOk, clientOk};
}

TEST_F(Made, ATlsClientTrustingTheRootAcceptsTheServer) {
  EXPECT_EQ(handshake(a_, "localhost"), std::pair(true, true));
  // Only the client's verdict is checked: it rejects the name mismatch.
  EXPECT_FALSE(handshake(a_, "other.example").second);
}

TEST(Authority, InstallMakesFilesStoreEntryAndFirefoxFiles) {
  Fixture f;
  // Only the second candidate exists, so it is the one install must write into.
  std::filesystem::create_directories(f.firefox[1] + "/defaults/pref");
  auto authority = f.authority(defaultNames("bridge.local"));
  EXPECT_FALSE(authority.Verify());
  ASSERT_TRUE(authority.Install().ok());
  EXPECT_TRUE(authority.Verify());
  // Beside the certificates: the record of what install added to Firefox's policy.
  EXPECT_EQ(List(f.files.dir), (std::vector<std::string>{"client-key.pem", "client.pem",
                                                         "firefox-policy.json", "root.pem"}));
  EXPECT_EQ(handshake(f.files, "bridge.local"), std::pair(true, true));

  // The store holds the root, byte for byte, and was updated once.
  auto store = f.store();
  const auto entries = store.Entries().value();
  ASSERT_EQ(entries.size(), 1u);
  // The store entry must be the DER inside "root.pem", byte for byte.
  EXPECT_EQ(entries[0].der, ossl::FirstPemBlock(ReadText(f.files.root))->bytes);
  // One install makes one update call.
  EXPECT_EQ(f.update.Calls().size(), 1u);

  // Firefox: the second candidate, the only one there.
  EXPECT_FALSE(Exists(f.firefox[0]));
  EXPECT_EQ(ReadText(f.firefox[1] + "/defaults/pref/tarv-config.js"),
            "\npref(\"general.config.filename\", \"tarv.cfg\");\n"
            "pref(\"general.config.obscure_value\", 0);\n");
  EXPECT_EQ(ReadText(f.firefox[1] + "/tarv.cfg"),
            "// IMPORTANT: Start your code on the 2nd line\n"
            "defaultPref(\"security.enterprise_roots.enabled\", true);");
}

// The policy's security devices that Firefox adds (the "Add" map), or null when there are none.
nlohmann::json devicesAdded(const std::string& policyFile) {
  if (!Exists(policyFile)) return nullptr;
  auto policy = nlohmann::json::parse(ReadText(policyFile));
  // Missing levels give null rather than throwing, so the absence of any policy compares equal to
  // nlohmann::json().
  return policy["policies"]["SecurityDevices"].value("Add", nlohmann::json());
}

TEST(InstallFirefox, WritesIntoTheFirstFirefoxFound) {
  const struct {
    std::string what;
    std::vector<std::string> make;  // folders to create below the temporary folder
    std::string writtenIn;          // empty: nothing written
  } cases[] = {
      {"no Firefox", {}, ""},
      {"first", {"a/defaults/pref", "b/defaults/pref"}, "a"},
      {"second only", {"b/defaults/pref"}, "b"},
      {"first without defaults/pref: made", {"a", "b/defaults/pref"}, "a"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& folder : c.make) std::filesystem::create_directories(dir / folder);
    // Stale, longer content in b. A write that did not truncate would leave trailing bytes, and
    // the equality check below would fail.
    WriteText(dir / "b/tarv.cfg", std::string(500, 'x'));  // longer, from an earlier run
    const FirefoxSettings firefox{.dirs = {dir / "a", dir / "b"},
                                  .policyFile = dir / "policies.json",
                                  .trustModule = kModule};
    ASSERT_TRUE(detail::installFirefox(firefox, dir / "record").ok()) << c.what;
    for (std::string folder : {"a", "b"}) {
      const bool written = folder == c.writtenIn;
      // Each folder is checked both ways: written exactly when it is the expected one, untouched
      // otherwise.
      EXPECT_EQ(Exists(dir / folder + "/defaults/pref/tarv-config.js"), written) << c.what;
      EXPECT_EQ(ReadText(dir / folder + "/tarv.cfg") == detail::kFirefoxConfig, written) << c.what;
    }
    EXPECT_EQ(devicesAdded(firefox.policyFile),
              c.writtenIn.empty() ? nlohmann::json()
                                  : nlohmann::json({{detail::kFirefoxTrustDevice, kModule}}))
        << c.what;
    // The policy goes to the configured policy file, never into the program folder's distribution
    // folder.
    EXPECT_FALSE(Exists(dir / "a/distribution/policies.json")) << c.what;
  }
}

// The policy file install made, in folders it made, goes at uninstall with the folders; one
// that held other policies gets them back exactly, whatever form its devices took.
TEST(InstallFirefox, UninstallTakesOutOnlyWhatInstallPutIn) {
  const std::string device(detail::kFirefoxTrustDevice);
  const struct {
    std::string what;
    std::optional<std::string> before;  // the policy file's content before install
    nlohmann::json devicesAfterInstall;
  } cases[] = {
      {"no file", std::nullopt, {{"Add", {{device, kModule}}}}},
      {"other policies",
       R"({"policies": {"DisableTelemetry": true, "Certificates": {"Install": ["/etc/x.pem"]}}})",
       {{"Add", {{device, kModule}}}}},
      {"devices of the user",
       R"({"policies": {"SecurityDevices": {"Add": {"Card": "/lib/c.so"}}}})",
       {{"Add", {{"Card", "/lib/c.so"}, {device, kModule}}}}},
      {"devices in the older form",
       R"({"policies": {"SecurityDevices": {"Card": "/lib/c.so"}}})",
       {{"Card", "/lib/c.so"}, {device, kModule}}},
      {"the module loaded already",
       R"({"policies": {"SecurityDevices": {"Add": {"Mine": ")" + std::string(kModule) + R"("}}}})",
       {{"Add", {{"Mine", kModule}}}}},
      {"only an empty object of policies", R"({"policies": {}})", {{"Add", {{device, kModule}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::filesystem::create_directories(f.firefox[0]);
    if (c.before) {
      std::filesystem::create_directories(std::filesystem::path(f.policyFile).parent_path());
      WriteText(f.policyFile, *c.before);
    }
    auto authority = f.authority();
    // A second install over the first must leave the policy unchanged.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(authority.Install().ok());  // a second adds nothing
    // In the older form the device is added directly under SecurityDevices. A module already
    // loaded under another name is not added again.
    EXPECT_EQ(nlohmann::json::parse(ReadText(f.policyFile))["policies"]["SecurityDevices"],
              c.devicesAfterInstall);

    ASSERT_TRUE(authority.Uninstall().ok());
    if (c.before) {
      // Compared as parsed JSON, so any reformatting does not matter, but every value must be
      // back.
      EXPECT_EQ(nlohmann::json::parse(ReadText(f.policyFile)), nlohmann::json::parse(*c.before));
    } else {
      EXPECT_FALSE(Exists(f.policyFile));
      // Folders install made for the policy file are removed as well. The temporary root itself
      // stays.
      EXPECT_FALSE(Exists(f.dir / "etc"));  // the folders it made, too
      EXPECT_TRUE(Exists(f.dir.path()));
    }
    // Uninstall also removes the policy record, leaving the data folder empty.
    EXPECT_TRUE(List(f.files.dir).empty());
  }
}

// A file install made, where another policy came to live meanwhile, stays with that policy.
TEST(InstallFirefox, AMadeFileThatGainedOtherPoliciesStays) {
  Fixture f;
  std::filesystem::create_directories(f.firefox[0]);
  auto authority = f.authority();
  ASSERT_TRUE(authority.Install().ok());
  auto policy = nlohmann::json::parse(ReadText(f.policyFile));
  policy["policies"]["DisableTelemetry"] = true;
  WriteText(f.policyFile, policy.dump());
  ASSERT_TRUE(authority.Uninstall().ok());
  // Only install's device is taken out. The now empty SecurityDevices goes with it, and the file
  // stays because another policy lives in it.
  EXPECT_EQ(nlohmann::json::parse(ReadText(f.policyFile)),
            nlohmann::json::parse(R"({"policies": {"DisableTelemetry": true}})"));
}

TEST(InstallFirefox, AFileThatIsNotPoliciesIsLeftAsItIs) {
  for (const char* content :
       {"not json", "[1]", R"({"policies": []})", R"({"policies": {"SecurityDevices": ["x"]}})"}) {
    SCOPED_TRACE(content);
    Fixture f;
    std::filesystem::create_directories(f.firefox[0]);
    std::filesystem::create_directories(std::filesystem::path(f.policyFile).parent_path());
    WriteText(f.policyFile, content);
    auto authority = f.authority();
    const auto st = authority.Install();
    ASSERT_FALSE(st.ok());
    // The error names the policy file, so the message shows which file was refused.
    EXPECT_NE(st.error().text.find(f.policyFile), std::string::npos) << st.error().text;
    EXPECT_EQ(ReadText(f.policyFile), content);
    // The Firefox step runs last, so its refusal leaves the certificates and the store entry in
    // place.
    EXPECT_TRUE(authority.Verify());  // the certificates stay installed
  }
}

// A Firefox folder without "defaults/pref" (as some packages install it) no longer fails
// the install, or the router's first start.
TEST(Authority, AFirefoxWithoutPreferenceFolderIsConfigured) {
  Fixture f;
  std::filesystem::create_directories(f.firefox[0]);  // no defaults/pref in it
  auto authority = f.authority();
  ASSERT_TRUE(authority.Install().ok());
  EXPECT_TRUE(authority.Verify());
  EXPECT_EQ(f.storeFiles().size(), 1u);
  EXPECT_EQ(ReadText(f.firefox[0] + "/defaults/pref/tarv-config.js"), detail::kFirefoxPrefs);
  EXPECT_EQ(devicesAdded(f.policyFile), nlohmann::json({{detail::kFirefoxTrustDevice, kModule}}));
}

TEST(Authority, AFirefoxFailureLeavesTheCertificatesInstalled) {
  Fixture f;
  // A plain file at the candidate's path makes the Firefox step fail after the store step has
  // succeeded.
  WriteText(f.firefox[0], "a file where Firefox's folder would be");
  auto authority = f.authority();
  const auto st = authority.Install();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(authority.Verify());
  EXPECT_EQ(f.storeFiles().size(), 1u);
}

TEST(Authority, AStoreFailureRemovesTheFiles) {
  Fixture f;
  // Makes the fake update command fail, so adding to the store fails and the files are removed
  // again.
  f.update.FailOn("");
  auto authority = f.authority();
  const auto st = authority.Install();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text,
            "Failed adding cert: " + f.update.path() + ": exit status 1: update refused");
  // The three files are gone. The CA folder is empty too: the failed add leaves no entry behind.
  EXPECT_TRUE(List(f.files.dir).empty());
  EXPECT_TRUE(f.storeFiles().empty());
}

TEST(Authority, AFailurePartWayLeavesNoRootBehind) {
  // "client.pem" cannot be replaced (a folder with something in it stands there), so making the
  // files fails after "client-key.pem" is in place: there must be no "root.pem" then, also not
  // an old one, or every later start would take the half-made set for an installed one.
  for (bool earlierInstall : {false, true}) {
    Fixture f;
    std::filesystem::create_directories(f.files.dir);
    if (earlierInstall) WriteText(f.files.root, "an earlier root");
    std::filesystem::create_directories(f.files.client + "/blocker");
    auto authority = f.authority();
    EXPECT_FALSE(authority.Install().ok());
    EXPECT_FALSE(Exists(f.files.root)) << earlierInstall;
    EXPECT_FALSE(authority.Verify());
    EXPECT_TRUE(f.storeFiles().empty());
    // Temporary names begin with '.', so none may remain after the failure.
    for (const auto& name : List(f.files.dir)) EXPECT_NE(name[0], '.') << name;  // no temporaries

    // With the obstacle gone, the next start installs a complete set.
    std::filesystem::remove_all(f.files.client);
    // No root is present, so Ensure installs. The resulting chain verifies.
    ASSERT_TRUE(authority.Ensure().ok());
    EXPECT_EQ(verifyChain(f.files, "localhost"), X509_V_OK);
  }
}

TEST(Authority, AFailureBeforeWritingChangesNothing) {
  Fixture f;
  Names bad = defaultNames();
  bad.subject.country = "NOR";  // not two letters: the root's name cannot be made
  std::filesystem::create_directories(f.files.dir);
  WriteText(f.files.root, "earlier");
  auto authority = f.authority(bad);
  EXPECT_FALSE(authority.Install().ok());
  // The earlier root is untouched and nothing else was written, because the failure comes before
  // any file is created.
  EXPECT_EQ(ReadText(f.files.root), "earlier");
  EXPECT_EQ(List(f.files.dir), std::vector<std::string>{"root.pem"});
}

TEST(Authority, EnsureInstallsOnlyWhenTheFolderOrRootIsMissing) {
  Fixture f;
  auto authority = f.authority();
  ASSERT_TRUE(authority.Ensure().ok());  // no data folder: installs
  const std::string root = ReadText(f.files.root);
  ASSERT_TRUE(authority.Ensure().ok());
  // The second Ensure leaves the root as it is, and the update count shows no second store change.
  EXPECT_EQ(ReadText(f.files.root), root);
  EXPECT_EQ(f.update.Calls().size(), 1u);

  std::filesystem::remove(f.files.client);  // not looked at
  ASSERT_TRUE(authority.Ensure().ok());
  EXPECT_FALSE(Exists(f.files.client));

  std::filesystem::remove(f.files.root);  // a new root and server certificate
  ASSERT_TRUE(authority.Ensure().ok());
  EXPECT_NE(ReadText(f.files.root), root);
  EXPECT_TRUE(Exists(f.files.client));
  // Install does not delete earlier store entries, so the old root's entry remains beside the new
  // one.
  EXPECT_EQ(f.storeFiles().size(), 2u);  // the old root's entry stays
}

TEST_F(Made, UninstallRemovesOnlyTheCurrentRootAndTheFiles) {
  Fixture f;
  auto store = f.store();
  ASSERT_TRUE(detail::installPlatform(store, set("b").root).ok());  // an earlier install's root
  ASSERT_TRUE(detail::installPlatform(store, a_.root).ok());
  // A certificate block whose content does not parse, to show that Uninstall skips entries it
  // cannot read.
  WriteText(f.ca + "/junk.crt",
            *ossl::PemEncode("CERTIFICATE", std::vector<std::uint8_t>{1, 2, 3}));
  f.place(a_);
  std::filesystem::create_directories(f.firefox[0] + "/defaults/pref");
  // The record path matches firefoxRecord, so the uninstall below finds what this install added.
  ASSERT_TRUE(detail::installFirefox(f.firefoxSettings(),
                                     f.files.dir + "/" + std::string(detail::kFirefoxPolicyRecord))
                  .ok());

  ASSERT_TRUE(f.authority().Uninstall().ok());
  EXPECT_TRUE(List(f.files.dir).empty());
  const auto left = store.Entries().value();
  ASSERT_EQ(left.size(), 2u);  // b's root and the entry that does not parse
  EXPECT_EQ(f.storeFiles().size(), 2u);
  // The Firefox configuration file stays, while the policy file install created goes.
  EXPECT_TRUE(Exists(f.firefox[0] + "/tarv.cfg"));
  EXPECT_FALSE(Exists(f.policyFile));  // install made it; nothing else was in it
  EXPECT_TRUE(Exists(f.files.dir));
}

TEST_F(Made, UninstallDeletesEveryEntryWithTheRootsSerial) {
  // Another issuer's certificate that happens to carry the same serial number goes as well.
  ossl::Cert root = readCert(a_.root);
  // A different key type and a self-issued name: only the serial number matches the root's.
  ossl::Pkey key(EVP_EC_gen("P-256"));
  ossl::Cert other(X509_new());
  ossl::Name name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("someone else"), -1, -1, 0);
  X509_set_version(other.get(), X509_VERSION_3);
  X509_set_serialNumber(other.get(), X509_get_serialNumber(root.get()));
  X509_set_subject_name(other.get(), name.get());
  X509_set_issuer_name(other.get(), name.get());
  X509_gmtime_adj(X509_getm_notBefore(other.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(other.get()), 3600);
  X509_set_pubkey(other.get(), key.get());
  ASSERT_GT(X509_sign(other.get(), key.get(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  const int len = i2d_X509(other.get(), &der);
  std::vector<std::uint8_t> otherDer(der, der + len);
  OPENSSL_free(der);

  Fixture f;
  auto store = f.store();
  ASSERT_TRUE(store.Add(otherDer).ok());
  ASSERT_TRUE(detail::installPlatform(store, a_.root).ok());
  ASSERT_TRUE(detail::installPlatform(store, set("b").root).ok());
  auto deleted = detail::deleteCertsWithSerial(store, X509_get0_serialNumber(root.get()));
  ASSERT_TRUE(deleted.ok());
  // True: at least one entry was deleted.
  EXPECT_TRUE(*deleted);
  const auto left = store.Entries().value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].der, ossl::FirstPemBlock(ReadText(set("b").root))->bytes);

  // Nothing with that serial left: success, nothing deleted.
  deleted = detail::deleteCertsWithSerial(store, X509_get0_serialNumber(root.get()));
  ASSERT_TRUE(deleted.ok());
  // An empty match is success, and false reports that nothing was deleted.
  EXPECT_FALSE(*deleted);
}

TEST_F(Made, UninstallNeedsARootItCanRead) {
  const struct {
    std::string what;
    std::optional<std::string> root;  // nullopt: no "root.pem"
    // Each case replaces or removes "root.pem" after placing a full set, so any deletion would
    // show in the checks below.
    std::string error;                // "" : the read error of the missing file
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"no PEM", "garbage", "failed to read the CA certificate: unexpected content"},
      {"key instead", ReadText(a_.clientKey),
       "failed to read the CA certificate: unexpected content"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto store = f.store();
    ASSERT_TRUE(detail::installPlatform(store, a_.root).ok());
    f.place(a_);
    if (c.root) {
      WriteText(f.files.root, *c.root);
    } else {
      std::filesystem::remove(f.files.root);
    }
    const auto st = f.authority().Uninstall();
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().text,
              c.error.empty() ? "open " + f.files.root + ": No such file or directory" : c.error);
    // A failed read of the root stops uninstall before any file or store entry is removed.
    EXPECT_TRUE(Exists(f.files.client)) << c.what;
    EXPECT_EQ(f.storeFiles().size(), 1u) << c.what;
  }
}

TEST_F(Made, UninstallRemovesTheOtherFilesWhenOneIsAlreadyGone) {
  Fixture f;
  f.place(a_);
  // With "client.pem" already gone, ENOENT is tolerated and the other two files are still removed.
  std::filesystem::remove(f.files.client);
  ASSERT_TRUE(f.authority().Uninstall().ok());
  EXPECT_TRUE(List(f.files.dir).empty());
}

TEST(InstallPlatform, RefusesAFileWithoutACertificateBlock) {
  Fixture f;
  auto store = f.store();
  const struct {
    std::string content, error;
  } cases[] = {
      {"no block", "Invalid PEM data"},
      {*ossl::PemEncode("PRIVATE KEY", std::vector<std::uint8_t>{1}), "Invalid PEM data"},
      {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", "Invalid PEM data"},
  };
  for (const auto& c : cases) {
    WriteText(f.dir / "file.pem", c.content);
    const auto st = detail::installPlatform(store, f.dir / "file.pem");
    ASSERT_FALSE(st.ok()) << c.content;
    EXPECT_EQ(st.error().text, c.error);
  }
  const auto missing = detail::installPlatform(store, f.dir / "none.pem");
  ASSERT_FALSE(missing.ok());
  // A missing file gives the open error with the path and the system message.
  EXPECT_EQ(missing.error().text, "open " + (f.dir / "none.pem") + ": No such file or directory");
  EXPECT_TRUE(f.storeFiles().empty());
  // Every refusal comes before the store is touched: no entry, no update call.
  EXPECT_TRUE(f.update.Calls().empty());
}

TEST(Files, LieInTheDataFolder) {
  TempDir dir;
  // The data folder is derived from PROGRAMDATA as "Tarv/Brevane" below it.
  ScopedEnv data("PROGRAMDATA", dir.path());
  EXPECT_EQ(RootCertFile(), dir / "Tarv/Brevane/root.pem");
  EXPECT_EQ(ClientCertFile(), dir / "Tarv/Brevane/client.pem");
  EXPECT_EQ(ClientCertKeyFile(), dir / "Tarv/Brevane/client-key.pem");
  EXPECT_FALSE(Verify());
  EXPECT_FALSE(Exists(dir / "Tarv"));  // Verify creates nothing
  std::filesystem::create_directories(dir / "Tarv/Brevane");
  // An empty file counts as installed: Verify only stats it.
  WriteText(RootCertFile(), "");
  EXPECT_TRUE(Verify());

  shared::Settings settings;
  settings.pluginHost = "bridge.local";
  settings.rootStore.folder = dir / "ca";
  // FromSettings uses the same data folder as the free functions, shown by the equal root paths.
  const Authority authority = Authority::FromSettings(settings);
  EXPECT_EQ(authority.files().root, RootCertFile());
  EXPECT_TRUE(authority.Verify());
}

}  // namespace
}  // namespace cert
