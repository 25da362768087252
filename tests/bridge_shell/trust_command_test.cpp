// zelbridge trust-station / trust-recorder with the peers' answers given: what is shown, asked
// and pinned, and the exit status.
#include "bridge/shell/trust_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bridge/config/pin_store.h"
#include "bridge/shell/bridge_commands.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Treats any text as key bytes. Equal texts give equal fingerprints, so "old" and "new" serve as
// two different keys without real ones being made.
trust::Fingerprint KeyPrint(const std::string& key) {
  return trust::FingerprintOfKey({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
}

// A stream with the text to read, and one that collects what is written.
struct Streams {
  // Both files are already open here, since member initialisers run before the constructor's body.
  // The rewind is needed to read back what was just written; an empty input gives end of file at
  // the first read.
  explicit Streams(const std::string& input) {
    std::fputs(input.c_str(), in);
    std::rewind(in);
  }
  ~Streams() {
    std::fclose(in);
    std::fclose(out);
  }
  // Call it after the command has returned: it moves the output stream back to the start and reads
  // it to the end.
  std::string Written() {
    std::fflush(out);
    std::rewind(out);
    std::string text;
    // The character is held in an int, so that a byte of 0xFF is not mistaken for EOF.
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    return text;
  }
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
};

// Runs the command in this process against a scratch pin file. The probers are lambdas that note
// whom they were asked about and answer from m_offered, so no network is touched.
class TrustCommandTest : public ::testing::Test {
 protected:
  // args: the command word and what follows it.
  int Run(std::vector<const char*> args, const std::string& input = {}) {
    const trust::PinKind kind =
        std::string_view(args.at(0)) == "trust-station" ? trust::PinKind::kStation : trust::PinKind::kRecorder;
    Streams streams(input);
    // The command word is cut off, as it has already become the kind. The output file is passed
    // twice, so m_output holds what is written to either stream.
    const int status = RunTrustCommand(kind, std::span<const char* const>(args).subspan(1), m_file, m_probers,
                                       {streams.in, streams.out, streams.out});
    m_output = streams.Written();
    return status;
  }
  trust::PinLookup Pinned(trust::PinKind kind, const std::string& endpoint) {
    // A new store is opened on the file for each lookup, so the tests check what was saved and not
    // what some object remembers.
    return trust::PinStore(m_file).Find(kind, endpoint);
  }

  testsupport::TempFolder m_folder;
  // Built from m_folder, which therefore has to be declared above it.
  fs::path m_file = m_folder / trust::kPinFileName;
  std::string m_asked;  // host and port the last probe was sent to
  // Empty means that the peer shows no key, in which case the probers give a reason instead. They
  // read it when called, so a test may change it between runs.
  std::optional<trust::Fingerprint> m_offered = KeyPrint("new");
  TrustProbers m_probers{
      [this](const std::string& host, uint16_t port) {
        m_asked = "station " + host + " " + std::to_string(port);
        return TrustProbe{m_offered, "station protocol version 8", m_offered ? "" : "no answer to the hello"};
      },
      [this](const std::string& host, uint16_t port) {
        m_asked = "recorder " + host + " " + std::to_string(port);
        return TrustProbe{m_offered, "", m_offered ? "" : "no TLS handshake"};
      }};
  std::string m_output;
};

TEST(TrustCommands, AreTheBridgesFirstWordCommands) {
  for (const char* word : {"trust-station", "trust-recorder"}) {
    const char* argv[] = {"zelbridge", word, "10.0.0.1:5610"};
    const BridgeCommand* command = FindBridgeCommand(BridgeCommands(), 3, argv);
    ASSERT_NE(command, nullptr) << word;
    // Position 0 means that the usage text begins with these words, not merely that it contains
    // them.
    EXPECT_EQ(command->usage.find(std::string("zelbridge ") + word + " HOST:PORT [--yes]"), 0u);
  }
  // As a second word the name is just an argument of Service, so no command may be found.
  const char* service[] = {"zelbridge", "Service", "trust-station"};
  EXPECT_EQ(FindBridgeCommand(BridgeCommands(), 3, service), nullptr);
}

TEST_F(TrustCommandTest, WrongCommandLinesAreRefusedBeforeAnyoneIsAsked) {
  // In turn: no address, no port, port zero, an unknown option, a second address, a scheme on a
  // station address, and an IPv6 address without brackets.
  for (const std::vector<const char*>& args : std::vector<std::vector<const char*>>{
           {"trust-station"},
           {"trust-station", "10.0.0.1"},
           {"trust-station", "10.0.0.1:0"},
           {"trust-station", "10.0.0.1:5610", "--force"},
           {"trust-station", "10.0.0.1:5610", "10.0.0.2:5610"},
           {"trust-station", "https://10.0.0.1:5610"},
           {"trust-recorder", "::1:443"}}) {
    EXPECT_EQ(Run(args), 2) << args.back();
    EXPECT_NE(m_output.find("Usage: zelbridge trust-station HOST:PORT [--yes]"), std::string::npos);
  }
  // Run does not clear m_asked, so one check after the loop covers all the cases.
  EXPECT_TRUE(m_asked.empty());
  EXPECT_FALSE(fs::exists(m_file));
}

TEST_F(TrustCommandTest, ShowsTheKeyAndPinsItOnlyWhenConfirmed) {
  // An older key is pinned first, so the cases below have something to replace and the warning
  // about another key can appear.
  ASSERT_TRUE(trust::PinStore(m_file).PinIfAbsent({trust::PinKind::kStation, "station.example:5610", KeyPrint("old")}).ok);
  struct Case {
    const char* answer;
    std::optional<int> status;
    bool pinned;
  };
  // The refusing answers come first, while "old" is still pinned; "yes" comes last because it
  // changes the file for whatever follows. The empty answer is end of input and counts as a
  // refusal.
  for (const Case& c : {Case{"", 1, false}, Case{"n\n", 1, false}, Case{"yes\n", 0, true}}) {
    SCOPED_TRACE(c.answer);
    // The host is typed in mixed case, yet the probe and the pin below both use the lower-case
    // name.
    EXPECT_EQ(Run({"trust-station", "Station.Example:5610"}, c.answer), c.status);
    EXPECT_EQ(m_asked, "station station.example 5610");
    EXPECT_NE(m_output.find("station station.example:5610 offers the key with SHA-256 fingerprint " +
                            KeyPrint("new").Text() + "; station protocol version 8"),
              std::string::npos)
        << m_output;
    EXPECT_EQ(Pinned(trust::PinKind::kStation, "station.example:5610").pin, KeyPrint(c.pinned ? "new" : "old"));
    if (!c.pinned) {
      EXPECT_NE(m_output.find("another key, with SHA-256 fingerprint " + KeyPrint("old").Text()), std::string::npos);
      EXPECT_NE(m_output.find("Nothing changed."), std::string::npos);
    }
  }
  // Asked again, the same key needs nothing.
  EXPECT_EQ(Run({"trust-station", "station.example:5610", "--yes"}), 0);
  EXPECT_NE(m_output.find("pinned already"), std::string::npos);
}

TEST_F(TrustCommandTest, RecordersAreNamedWithOrWithoutTheirScheme) {
  // Both spellings must end up as one endpoint: the scheme is dropped and the hex digits become
  // lower case. The probe gets the bare address, while the pin keeps the brackets around it.
  for (const char* address : {"https://[2001:db8::7]:8443", "[2001:DB8::7]:8443"}) {
    EXPECT_EQ(Run({"trust-recorder", address, "-y"}), 0) << m_output;
    EXPECT_EQ(m_asked, "recorder 2001:db8::7 8443");
  }
  EXPECT_EQ(Pinned(trust::PinKind::kRecorder, "[2001:db8::7]:8443").pin, KeyPrint("new"));
  // Pins are kept by kind as well as endpoint: a recorder's key says nothing about a station at
  // the same address.
  EXPECT_EQ(Pinned(trust::PinKind::kStation, "[2001:db8::7]:8443").state, trust::PinState::kUnpinned);
}

TEST_F(TrustCommandTest, NothingIsPinnedWithoutAKeyOrWhereThePinsCannotBeRead) {
  m_offered.reset();
  EXPECT_EQ(Run({"trust-station", "10.0.0.1:5610", "--yes"}), 1);
  EXPECT_NE(m_output.find("station 10.0.0.1:5610 shows no key: no answer to the hello"), std::string::npos);
  EXPECT_FALSE(fs::exists(m_file));

  m_offered = KeyPrint("new");
  // A folder in the place of the pin file makes it unreadable even for a root user, whom file
  // permissions would not stop.
  fs::create_directory(m_file);
  // The first run left its probe here, which would hide whether the second one asks.
  m_asked.clear();
  EXPECT_EQ(Run({"trust-station", "10.0.0.1:5610", "--yes"}), 1);
  EXPECT_NE(m_output.find("is not a regular file"), std::string::npos) << m_output;
  EXPECT_TRUE(m_asked.empty()) << "the peer is not even asked";
}

}  // namespace
