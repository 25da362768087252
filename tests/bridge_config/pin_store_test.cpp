/*
 * Exercises the pinning of keys to endpoints from the bottom up: the fingerprint text, the
 * endpoint spelling, the document that parses and rewrites pin lines, and the store that applies
 * those to a file on disk. The document tests work on strings alone, while the store tests share a
 * fixture that names a path in a temporary folder. Some of them open a second store or fork
 * writers on that one path, so the file has to be the truth, not one object's memory. Keys are
 * short readable words hashed on the spot, so a test pins and looks up a key by the same word.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/config/pin_store.h"
#include "tests/support/fork_child.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using trust::Fingerprint;
using trust::Pin;
using trust::PinDocument;
using trust::PinKind;
using trust::PinState;

// SHA-256 of no bytes, as ssh-keygen -l prints such digests.
constexpr char kEmptyKeyFingerprint[] = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";

Fingerprint KeyPrint(const std::string& key) {
  return trust::FingerprintOfKey({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
}

// The endpoint goes in as given, without ParseEndpoint, so the tests pass it already in normal
// form: lower case and a plain port number.
Pin StationPin(const std::string& endpoint, const std::string& key) {
  return {PinKind::kStation, endpoint, KeyPrint(key)};
}

// A file that cannot be opened reads as empty text, just as an empty file does.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates what was there, so a caller that wants to append passes the old text too. The unnamed
// stream closes at the end of the statement, so the text is in the file on return.
void WriteText(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

TEST(Fingerprint, IsTheSha256OfTheKeyInOpenSshForm) {
  const Fingerprint empty = trust::FingerprintOfKey({});
  EXPECT_EQ(empty.Text(), kEmptyKeyFingerprint);
  // Compared with a plain fingerprint, so a refused parse fails here as surely as a wrong one.
  EXPECT_EQ(trust::ParseFingerprint(kEmptyKeyFingerprint), empty);
  EXPECT_NE(KeyPrint("key one"), KeyPrint("key two"));
}

TEST(Fingerprint, OnlyItsOneSpellingParses) {
  const std::string good = kEmptyKeyFingerprint;
  // Each entry differs from the good text in one respect. The digest's 256 bits take 43 base64
  // characters, which hold 258, so the last character has two spare bits that must be zero: U is
  // 010100, while V is 010101 and would decode to the same digest.
  const std::vector<std::string> refused = {
      "",
      good.substr(0, good.size() - 1),                // one character short
      good + "=",                                     // padded
      "sha256:" + good.substr(7),                     // other case of the prefix
      "SHA1:" + good.substr(7),                       // another digest
      good.substr(0, good.size() - 1) + "V",          // spare bits set in the last character
      good.substr(0, 10) + "!" + good.substr(11),     // not base64
  };
  for (const std::string& text : refused) EXPECT_FALSE(trust::ParseFingerprint(text)) << text;
}

TEST(Endpoint, NormalFormAndRefusals) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: refused
  };
  // The normal form lower-cases the host and writes the port as a plain decimal, 080 as 80, so
  // that two spellings of one endpoint compare equal as strings.
  const Case cases[] = {
      {"127.0.0.1:5610", "127.0.0.1:5610"},
      {"NVR.Example:443", "nvr.example:443"},
      {"[::1]:80", "[::1]:80"},
      {"[FE80::1]:8443", "[fe80::1]:8443"},
      {"host_1:080", "host_1:80"},
      {"::1:80", nullptr},       // an IPv6 address needs its brackets
      {"[nothex]:80", nullptr},
      {"host:0", nullptr},
      {"host:65536", nullptr},
      {"host:+80", nullptr},
      {"host:", nullptr},
      {"host", nullptr},
      {":80", nullptr},
      {"ho st:80", nullptr},
      {"h/x:80", nullptr},
      {"user@h:80", nullptr},
  };
  for (const Case& c : cases) {
    const auto endpoint = trust::ParseEndpoint(c.text);
    if (c.normal == nullptr) {
      EXPECT_FALSE(endpoint) << c.text;
    } else {
      // value_or turns a refusal into readable text in the failure message, where dereferencing an
      // empty result would be undefined.
      EXPECT_EQ(endpoint.value_or("(refused)"), c.normal) << c.text;
    }
  }
  // The host may have 253 characters but not 254; the port does not count towards them.
  EXPECT_FALSE(trust::ParseEndpoint(std::string(254, 'a') + ":80"));
  EXPECT_TRUE(trust::ParseEndpoint(std::string(253, 'a') + ":80"));
  // EndpointOf takes the bare host: it adds the brackets an IPv6 address needs and lower-cases
  // names as parsing does.
  EXPECT_EQ(trust::EndpointOf("::1", 443), "[::1]:443");
  EXPECT_EQ(trust::EndpointOf("Station.Local", 5610), "station.local:5610");
}

TEST(PinDocument, ReadsPinsKeepsCommentsAndReportsOtherLines) {
  const std::string a = KeyPrint("a").Text(), b = KeyPrint("b").Text();
  const std::string text = "# pinned keys\r\n"
                           "station 10.0.0.1:5610 " + a + "\n"
                           "\n"
                           "recorder NVR:443 " + b + "\n"
                           "station 10.0.0.2:5610\n"
                           "gateway 10.0.0.3:1 " + a + "\n"
                           "  # indented comment\n"
                           "station 10.0.0.1:5610 " + b + "\n";
  const PinDocument document = PinDocument::Parse(text);
  // An assertion, because the lines below index the faults.
  ASSERT_EQ(document.Faults().size(), 2u);
  EXPECT_EQ(document.Faults()[0].line, 5u);
  EXPECT_EQ(document.Faults()[1].line, 6u);
  EXPECT_NE(document.Faults()[1].reason.find("gateway"), std::string::npos);
  // The last line of an address counts.
  EXPECT_EQ(document.Find(PinKind::kStation, "10.0.0.1:5610"), KeyPrint("b"));
  EXPECT_EQ(document.Find(PinKind::kRecorder, "nvr:443"), KeyPrint("b"));
  // The kind is part of the lookup: nvr:443 is pinned as a recorder only.
  EXPECT_FALSE(document.Find(PinKind::kStation, "nvr:443"));
  const std::vector<Pin> pins = document.Pins();
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0].endpoint, "nvr:443");
  EXPECT_EQ(pins[1].endpoint, "10.0.0.1:5610");
  // Written back, every line that is not a pin stays as it stood.
  const std::string written = document.Serialize();
  for (const char* kept : {"# pinned keys\r\n", "station 10.0.0.2:5610\n", "  # indented comment\n"}) {
    EXPECT_NE(written.find(kept), std::string::npos) << kept;
  }
  // A pin line, in contrast, is written anew in normal form: NVR comes back as nvr.
  EXPECT_NE(written.find("recorder nvr:443 " + b + "\n"), std::string::npos);
}

TEST(PinDocument, SetLeavesOneLinePerAddress) {
  PinDocument document = PinDocument::Parse("station h:1 " + KeyPrint("a").Text() + "\n# note\nstation h:1 " +
                                            KeyPrint("b").Text() + "\n");
  document.Set(StationPin("h:1", "c"));
  document.Set(StationPin("h:2", "d"));
  // The new pin takes the place of the first h:1 line, the second h:1 line goes, and h:2, which
  // had no line, is added at the end.
  EXPECT_EQ(document.Serialize(),
            "station h:1 " + KeyPrint("c").Text() + "\n# note\nstation h:2 " + KeyPrint("d").Text() + "\n");
  // Kinds are apart: a recorder at the same address is another pin.
  document.Set({PinKind::kRecorder, "h:1", KeyPrint("e")});
  EXPECT_EQ(document.Find(PinKind::kStation, "h:1"), KeyPrint("c"));
  EXPECT_EQ(document.Find(PinKind::kRecorder, "h:1"), KeyPrint("e"));
}

TEST(PinDocument, OverlongLinesAndBinaryAreFaultsNotCrashes) {
  std::string text = "station h:1 " + std::string(2000, 'x') + "\n";
  // The length is given because the text starts with a NUL byte; without it the string would be
  // empty, and a blank line is no fault.
  text += std::string("\0\xff\x01 station", 11) + "\n";
  const PinDocument document = PinDocument::Parse(text);
  EXPECT_EQ(document.Faults().size(), 2u);
  EXPECT_TRUE(document.Pins().empty());
  EXPECT_EQ(document.Serialize(), text);
}

class PinStoreTest : public ::testing::Test {
 protected:
  // Must stay ahead of m_file, whose initializer uses it. The file itself is not created, so a
  // test starts without one.
  testsupport::TempFolder m_folder;
  fs::path m_file = m_folder / trust::kPinFileName;
};

TEST_F(PinStoreTest, FirstUsePinsAndKeepsTheFirstKey) {
  trust::PinStore store(m_file);
  // A missing file means nothing is pinned yet; it is not an unreadable one.
  EXPECT_EQ(store.Find(PinKind::kStation, "h:1").state, PinState::kUnpinned);

  trust::PinWrite first = store.PinIfAbsent(StationPin("h:1", "first"));
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.pinned, KeyPrint("first"));
  struct stat info {};
  ASSERT_EQ(::stat(m_file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadText(m_file).rfind("# ", 0), 0u) << "a new file says what it is";

  // A second first use with another key changes nothing and says what is pinned.
  trust::PinWrite second = store.PinIfAbsent(StationPin("h:1", "impostor"));
  // ok does not mean that the offered key was taken. A caller has to compare pinned with the key
  // it was shown to notice a mismatch.
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.pinned, KeyPrint("first"));
  trust::PinLookup found = store.Find(PinKind::kStation, "h:1");
  EXPECT_EQ(found.state, PinState::kPinned);
  EXPECT_EQ(found.pin, KeyPrint("first"));

  ASSERT_TRUE(store.Replace(StationPin("h:1", "renewed")).ok);
  EXPECT_EQ(store.Find(PinKind::kStation, "h:1").pin, KeyPrint("renewed"));
}

TEST_F(PinStoreTest, SeesWhatAnotherWriterPinnedAndKeepsTheFileMode) {
  trust::PinStore link(m_file);
  trust::PinStore command(m_file);
  ASSERT_TRUE(link.PinIfAbsent(StationPin("h:1", "old")).ok);
  // Read once before the change, so that a store answering from an outdated copy would still say
  // old below.
  EXPECT_EQ(link.Find(PinKind::kStation, "h:1").pin, KeyPrint("old"));
  // Differs from the 0600 of a new file, so a rewrite that fell back to the default would show.
  ASSERT_EQ(::chmod(m_file.c_str(), 0640), 0);

  ASSERT_TRUE(command.Replace(StationPin("h:1", "new")).ok);
  EXPECT_EQ(link.Find(PinKind::kStation, "h:1").pin, KeyPrint("new"));
  struct stat info {};
  ASSERT_EQ(::stat(m_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "a rewrite keeps the mode the installation gave";

  // Lines the bridge does not understand survive its writes.
  WriteText(m_file, ReadText(m_file) + "station broken-line\n");
  ASSERT_TRUE(command.PinIfAbsent(StationPin("h:2", "other")).ok);
  EXPECT_NE(ReadText(m_file).find("station broken-line\n"), std::string::npos);
  EXPECT_EQ(link.Find(PinKind::kStation, "h:2").pin, KeyPrint("other"));
}

TEST_F(PinStoreTest, AFileThatCannotBeReadTrustsNothingAndIsNotReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Neither case relies on permission bits, which would not stop a test run as root.
  const Case cases[] = {
      {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
      {"too large", [](const fs::path& file) {
         // The file opens with a valid pin for h:1 and exceeds the limit by that line's length, so
         // a reader that stopped at the limit would wrongly find the pin.
         WriteText(file, "station h:1 " + KeyPrint("k").Text() + "\n" + std::string(trust::kMaxPinFileBytes, '#'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_file);
    c.make(m_file);
    trust::PinStore store(m_file);
    const trust::PinLookup found = store.Find(PinKind::kStation, "h:1");
    EXPECT_EQ(found.state, PinState::kUnreadable);
    EXPECT_NE(found.problem.find(m_file.string()), std::string::npos) << found.problem;
    const trust::PinWrite write = store.PinIfAbsent(StationPin("h:1", "k"));
    EXPECT_FALSE(write.ok);
    EXPECT_NE(write.error.find("left as it is"), std::string::npos) << write.error;
    // Still unreadable after the attempted write, so no new file has taken its place.
    EXPECT_EQ(trust::ReadPinFile(m_file).state, trust::PinFileReading::State::kUnreadable);
  }
}

TEST_F(PinStoreTest, ConcurrentWritersInSeveralProcessesLoseNoPin) {
  constexpr int kWriters = 4;
  constexpr int kPinsEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(testsupport::ForkChild([&, w] {
      // Each child opens its own store, so the writers have only the file in common.
      trust::PinStore store(m_file);
      for (int i = 0; i < kPinsEach; ++i) {
        // The endpoint, such as w2-7:1, doubles as the key text, so each pin read back can be
        // checked from itself.
        const std::string endpoint = "w" + std::to_string(w) + "-" + std::to_string(i) + ":1";
        if (!store.PinIfAbsent(StationPin(endpoint, endpoint)).ok) return false;
      }
      return true;
    }));
  }
  for (pid_t child : children) EXPECT_TRUE(testsupport::ChildSucceeded(child));
  const trust::PinFileReading reading = trust::ReadPinFile(m_file);
  ASSERT_EQ(reading.state, trust::PinFileReading::State::kRead);
  // If two writers read the same old text and each wrote it back with its own pin, the later would
  // drop the earlier's, leaving fewer than 4 * 25 = 100.
  EXPECT_EQ(reading.pins.size(), static_cast<size_t>(kWriters * kPinsEach));
  EXPECT_TRUE(reading.faults.empty());
  for (const Pin& pin : reading.pins) EXPECT_EQ(pin.fingerprint, KeyPrint(pin.endpoint)) << pin.endpoint;
  // No temporary is left beside it.
  int entries = 0;
  // The comparison adds 1 for each entry other than the pin file.
  for (const auto& entry : fs::directory_iterator(m_folder.Path())) entries += entry.path() != m_file;
  EXPECT_EQ(entries, 0);
}

TEST_F(PinStoreTest, RootMakesANewFileForTheOwnerOfTheKeyBesideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  const fs::path key = m_folder / "ZELBridge.key";
  WriteText(key, std::string(32, 'k'));
  ASSERT_EQ(::chown(key.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  trust::PinStore store(m_file);
  ASSERT_TRUE(store.PinIfAbsent(StationPin("h:1", "k")).ok);
  struct stat info {};
  ASSERT_EQ(::stat(m_file.c_str(), &info), 0);
  // User and group differ, so swapping them would show. The mode follows the key too, in place of
  // 0600.
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 4322u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

}  // namespace
