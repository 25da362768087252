// The client dialog's OK: order of the checks, messages, focus, the 62-character cut.

#include <gtest/gtest.h>

#include <set>

#include "bridge/lang/language.h"
#include "bridge/shell/client_validation.h"

namespace {

// Puts the shipped language table in place for each test, since the messages are compared with its
// texts, and supplies fields that pass together with the two kinds of dialog mode.
class ClientValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_language = std::make_unique<CLanguage>(0x0409);
    ASSERT_TRUE(m_language->Load(QB_SHIPPED_LANGUAGE_FILE));
    SetTheLanguage(m_language.get());
  }
  // The table is withdrawn here because the fixture's destructor frees it afterwards, and the
  // process-wide pointer must not outlive it.
  void TearDown() override { SetTheLanguage(nullptr); }

  // Passes the checks as it stands, so a test breaks exactly what it changes. The order is station
  // login and password, device address, port, login and password, then the model index.
  static ClientFields Valid() { return {"Station1", "spw", "192.0.2.1", "80", "admin", "dpw", 1}; }

  // Keys are kept in lower case: a typed "BRAVO" must be found as "bravo", so the validation folds
  // the id before it asks.
  std::set<std::string> m_existing{"bravo"};
  ClientDialogMode AddMode() {
    return {false, "", [this](const std::string& key) { return m_existing.contains(key); }};
  }
  // atOpening is the login id the record had when the dialog opened; an id equal to it apart from
  // case is not refused as a duplicate.
  ClientDialogMode EditMode(const char* atOpening) {
    return {true, atOpening, [this](const std::string& key) { return m_existing.contains(key); }};
  }

  std::unique_ptr<CLanguage> m_language;
};

TEST_F(ClientValidationTest, FirstFailingFieldGivesItsMessageAndFocus) {
  struct Case {
    const char* what;
    void (*change)(ClientFields&);
    const char* message;
    ClientField focus;
  };
  // Where a row breaks two fields, the second belongs to a later check, so the expected message
  // also proves the order: an empty login with an empty password must report the login.
  const Case cases[] = {
      {"empty login", [](ClientFields& f) { f.stationLoginId.clear(); f.stationPassword.clear(); },
       "ID can't be empty!", ClientField::kStationLoginId},
      {"duplicate in other case", [](ClientFields& f) { f.stationLoginId = "BRAVO"; f.deviceAddress.clear(); },
       "BRAVO already exists.", ClientField::kStationLoginId},
      {"empty station password", [](ClientFields& f) { f.stationPassword.clear(); f.deviceAddress.clear(); },
       "Please enter password", ClientField::kStationPassword},
      {"empty address", [](ClientFields& f) { f.deviceAddress.clear(); f.devicePort.clear(); },
       "IP can't be empty!", ClientField::kDeviceAddress},
      {"empty port", [](ClientFields& f) { f.devicePort.clear(); },
       "Please enter a number between 1 and 65535.", ClientField::kDevicePort},
      {"port 0", [](ClientFields& f) { f.devicePort = "0"; },
       "Please enter a number between 1 and 65535.", ClientField::kDevicePort},
      {"port 99999", [](ClientFields& f) { f.devicePort = "99999"; },
       "Please enter a number between 1 and 65535.", ClientField::kDevicePort},
      {"port not a number", [](ClientFields& f) { f.devicePort = "8o"; },
       "Please enter a number between 1 and 65535.", ClientField::kDevicePort},
      {"empty device login", [](ClientFields& f) { f.deviceLoginId.clear(); f.devicePassword.clear(); },
       "Device login ID can't be empty!", ClientField::kDeviceLoginId},
      {"empty device password", [](ClientFields& f) { f.devicePassword.clear(); },
       "Please enter password", ClientField::kDevicePassword},
  };
  for (const auto& c : cases) {
    ClientFields fields = Valid();
    c.change(fields);
    auto record = NewLinkRecord();
    const ClientValidation result = ValidateClientFields(fields, AddMode(), record);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_EQ(result.message, c.message) << c.what;
    EXPECT_EQ(result.focus, c.focus) << c.what;
  }
}

TEST_F(ClientValidationTest, AcceptedFieldsFillTheRecordWithTheCut) {
  ClientFields fields = Valid();
  // One byte over the 62 that are kept: the last "a" goes, and the input is still accepted.
  fields.stationLoginId = std::string(63, 'a');
  fields.devicePort = "65535";
  fields.modelIndex = -1;  // text typed into the model box that selects no item
  auto record = NewLinkRecord();
  const ClientValidation result = ValidateClientFields(fields, AddMode(), record);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(FieldText(record.szStationLoginId), std::string(62, 'a'));
  EXPECT_EQ(FieldText(record.szStationPassword), "spw");
  EXPECT_EQ(FieldText(record.szDeviceAddress), "192.0.2.1");
  EXPECT_EQ(record.wDevicePort, 65535);
  EXPECT_EQ(FieldText(record.szDeviceLoginId), "admin");
  EXPECT_EQ(FieldText(record.szDevicePassword), "dpw");
  EXPECT_EQ(record.nModel, -1);
  EXPECT_EQ(FieldText(record.szStationAddress), "127.0.0.1");  // not edited here
}

// The cut is in bytes of UTF-8 and never splits a character: a name the station cannot show
// whole ends at the last character that fits.
TEST_F(ClientValidationTest, TheCutEndsAtAWholeCharacter) {
  const std::string e = "\xC3\xA9";        // é, two bytes
  const std::string yen = "\xE5\x86\x86";  // 円, three bytes
  // The limit is 62 bytes. 60 + 2 fits exactly; 61 + 2 is 63, so the whole é goes and 61 bytes
  // remain; 60 + 3 loses the 円 in the same way; 59 + 3 is 62, so only the "b" is cut.
  struct Case {
    std::string typed;
    std::string kept;
  } cases[] = {
      {std::string(60, 'a') + e, std::string(60, 'a') + e},
      {std::string(61, 'a') + e, std::string(61, 'a')},
      {std::string(60, 'a') + yen, std::string(60, 'a')},
      {std::string(59, 'a') + yen + "b", std::string(59, 'a') + yen},
  };
  for (const Case& c : cases) {
    ClientFields fields = Valid();
    fields.stationLoginId = c.typed;
    // A second field with the same text shows that the cut is not peculiar to the login id.
    fields.devicePassword = c.typed;
    auto record = NewLinkRecord();
    ASSERT_TRUE(ValidateClientFields(fields, AddMode(), record).ok);
    EXPECT_EQ(FieldText(record.szStationLoginId), c.kept) << c.typed.size();
    EXPECT_EQ(FieldText(record.szDevicePassword), c.kept) << c.typed.size();
  }
}

TEST_F(ClientValidationTest, EditChecksDuplicatesOnlyWhenTheLoginIdChanges) {
  auto record = NewLinkRecord();
  ClientFields fields = Valid();
  fields.stationLoginId = "bRaVo";  // the record's own id in another case
  EXPECT_TRUE(ValidateClientFields(fields, EditMode("Bravo"), record).ok);

  // The mode's lambda asks the set at call time, so a key added now is seen by the next
  // validation.
  m_existing.insert("charlie");
  fields.stationLoginId = "Charlie";
  const auto renamed = ValidateClientFields(fields, EditMode("Bravo"), record);
  EXPECT_FALSE(renamed.ok);
  EXPECT_EQ(renamed.message, "Charlie already exists.");

  // Without a main window there is nothing to compare with.
  EXPECT_TRUE(ValidateClientFields(fields, ClientDialogMode{}, record).ok);
}

TEST_F(ClientValidationTest, FieldsOfRecordAndPortValues) {
  auto record = NewLinkRecord();
  // A stored model of 7 comes back as index 0 while 1 is kept, so not every stored number reaches
  // the dialog as an index.
  record.nModel = 7;
  EXPECT_EQ(FieldsOfRecord(record).modelIndex, 0);
  record.nModel = 1;
  EXPECT_EQ(FieldsOfRecord(record).modelIndex, 1);
  EXPECT_EQ(FieldsOfRecord(record).devicePort, "80");

  // The whole text must be a number: "12a" gives 0, not 12, and so does a value too large to hold.
  // A sign is accepted, so "-1" comes back as -1 and is left to the range check.
  const std::pair<const char*, int> ports[] = {{"", 0}, {"443", 443}, {"-1", -1}, {"12a", 0},
                                               {"99999999999", 0}, {"+8", 8}};
  for (const auto& [text, value] : ports) EXPECT_EQ(PortFieldValue(text), value) << text;
}

}  // namespace
