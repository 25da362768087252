/*
 * Checks how a language is chosen and how a text is found in it. The choice starts from a
 * Windows-style language id, can be replaced by an entry in an ini file under QB_ROOT, and falls
 * to an extra table in the language file for ids without a built-in entry. A lookup then tries the
 * chosen language, the file's English and the program's own English in that order. The shipped
 * file is also checked as data: each text in each listed language, with matching placeholders. The
 * fixture gives each test its own root folder, so the ini file of one cannot reach another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <pugixml.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "bridge/lang/english_texts.h"
#include "bridge/lang/language.h"
#include "platform/profile.h"

namespace {

namespace fs = std::filesystem;

// The primary language sits in the low ten bits and the sublanguage above them: LangId(0x07, 1) is
// 0x07 | 0x400 = 0x0407. The shift yields an int, hence the cast back.
constexpr uint16_t LangId(uint16_t primary, uint16_t sub) {
  return static_cast<uint16_t>(primary | (sub << 10));
}

// Points QB_ROOT at a folder of its own, which holds no override until a test writes one.
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate processes
    // out of each other's folders.
    m_root = fs::temp_directory_path() /
             ("qb-lang-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was broken off may have left a folder of this name with an override in it, which
    // would change the language under test.
    fs::remove_all(m_root);
    fs::create_directories(m_root / "etc/quenbrook");
    ::setenv("QB_ROOT", m_root.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QB_ROOT");
    fs::remove_all(m_root);
  }
  // Must be called before the CLanguage it is meant for is made and loaded. It returns void
  // because ASSERT_TRUE leaves the function with a plain return.
  void SetOverride(const char* lang) {
    ASSERT_TRUE(platform::WritePrivateProfileString("General", "Lang", lang,
                                                    m_root / "etc/quenbrook/VERERIZO.INI"));
  }
  fs::path m_root;
};

// What a language id must lead to: the id of the texts, the place in the built-in list, and
// whether the extra table was turned to. With the extra table the index stays 0.
struct Choice {
  uint16_t langId;
  const char* languageId;
  int index;
  bool extra;
};

TEST_F(LanguageTest, SystemLanguagePicksTheBuiltInEntryOrTheExtraTable) {
  // The sublanguage matters for 0x04, which splits into SC and TC and gives EN for sublanguage 5.
  // 0x12 has its own entry at index 10 yet reads the EN texts. 0x4C is in neither list: the extra
  // table is searched, nothing matches, and EN remains.
  const Choice cases[] = {
      {LangId(0x09, 1), "EN", 0, false},  {LangId(0x04, 2), "SC", 1, false},
      {LangId(0x04, 4), "SC", 1, false},  {LangId(0x04, 1), "TC", 2, false},
      {LangId(0x04, 3), "TC", 2, false},  {LangId(0x04, 5), "EN", 0, false},
      {LangId(0x07, 1), "GEM", 4, false}, {LangId(0x12, 1), "EN", 10, false},
      {LangId(0x1B, 1), "CZH", 15, false}, {LangId(0x05, 1), "CZH", 15, false},
      {LangId(0x29, 1), "PRS", 20, false}, {LangId(0x27, 1), "LT", 0, true},
      {LangId(0x22, 1), "UA", 0, true},   {LangId(0x4C, 1), "EN", 0, true},
  };
  for (const auto& c : cases) {
    CLanguage language(c.langId);
    // Comes before the checks because the extra table is in the file, so the id cannot be settled
    // without it.
    ASSERT_TRUE(language.Load(QB_SHIPPED_LANGUAGE_FILE));
    EXPECT_EQ(language.LanguageId(), c.languageId) << std::hex << c.langId;
    EXPECT_EQ(language.BuiltInIndex(), c.index) << std::hex << c.langId;
    EXPECT_EQ(language.UsesExtraTable(), c.extra) << std::hex << c.langId;
  }
}

TEST_F(LanguageTest, LookupFallsBackToTheFilesEnglishThenToTheBuiltInEnglish) {
  CLanguage german(LangId(0x07, 1));
  ASSERT_TRUE(german.Load(QB_SHIPPED_LANGUAGE_FILE));
  EXPECT_EQ(german.Lookup("IDS_ADD_ZEL"), "Hinzufügen");
  // A key known to neither the file nor the program gives an empty text, not the key itself.
  EXPECT_EQ(german.Lookup("IDS_NO_SUCH_KEY"), "");

  CLanguage korean(LangId(0x12, 1));
  ASSERT_TRUE(korean.Load(QB_SHIPPED_LANGUAGE_FILE));
  EXPECT_EQ(korean.Lookup("IDS_ADD_ZEL"), "Add");

  CLanguage fromBuffer(LangId(0x07, 1));
  // Each key covers one step of the fallback. The empty GEM element of IDS_A counts as no text at
  // all, and a text in some other language, such as SPN, is never used in place of English.
  ASSERT_TRUE(fromBuffer.LoadFromBuffer("<R><IDS_A><EN>a</EN><GEM></GEM></IDS_A><IDS_B><SPN>b</SPN></IDS_B>"
                                        "<IDS_ADD_ZEL><EN>Plus</EN></IDS_ADD_ZEL>"
                                        "<IDS_DEL_ZEL><SPN>x</SPN></IDS_DEL_ZEL></R>",
                                        "t"));
  EXPECT_EQ(fromBuffer.Lookup("IDS_A"), "a");             // the file's English
  EXPECT_EQ(fromBuffer.Lookup("IDS_B"), "");              // a key the bridge does not use
  EXPECT_EQ(fromBuffer.Lookup("IDS_ADD_ZEL"), "Plus");    // the file's English wins
  EXPECT_EQ(fromBuffer.Lookup("IDS_DEL_ZEL"), "Delete");  // neither German nor English in the file
  EXPECT_EQ(fromBuffer.Lookup("IDS_EDIT_ZEL"), "Edit");   // the key is missing in the file
}

// Every listed language, built-in and extra, has every text the bridge uses; its placeholders
// are those of the English text, and the file's English is the program's built-in English.
TEST_F(LanguageTest, ShippedFileHasEveryTextInEveryListedLanguage) {
  pugi::xml_document file;
  ASSERT_TRUE(file.load_file(QB_SHIPPED_LANGUAGE_FILE));
  const pugi::xml_node root = file.document_element();
  std::vector<std::string> languages;
  // The element names are the language ids here; their contents are not needed.
  for (pugi::xml_node name : root.child("IDS_LANGUAGE").children()) languages.push_back(name.name());
  const pugi::xml_node extra = root.child("IDS_NEW_LANGUAGE");
  // The extra entries are numbered from 1 without gaps, so the first missing number ends the list.
  for (int n = 1; extra.child(("LAN_XMLID_" + std::to_string(n)).c_str()); ++n) {
    languages.push_back(extra.child(("LAN_XMLID_" + std::to_string(n)).c_str()).text().get());
  }
  ASSERT_EQ(languages.size(), 34u);  // 20 built-in ids (Korean reads English) and 14 extra ones

  // Counts every place where the text occurs, moving on by one character each time.
  auto count = [](std::string_view text, std::string_view what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++found;
    return found;
  };
  for (const BuiltInText& builtIn : BuiltInTexts()) {
    // The key is a string_view, while pugixml wants a string ending in a null, so a std::string is
    // made for the call.
    const pugi::xml_node entry = root.child(std::string(builtIn.key).c_str());
    ASSERT_TRUE(entry) << builtIn.key;
    EXPECT_EQ(entry.child("EN").text().get(), builtIn.english) << builtIn.key;
    for (const std::string& language : languages) {
      // The view points into the loaded document, which lives until the test ends. A missing
      // element reads as an empty text and is caught by the next line.
      const std::string_view text = entry.child(language.c_str()).text().get();
      ASSERT_FALSE(text.empty()) << builtIn.key << " " << language;
      // The bare "%" counts every percent sign, so a conversion other than %s and %d is noticed
      // too. "Please enter a number between %d and %d." gives 0, 2 and 2, and a translation must
      // give the same.
      for (std::string_view placeholder : {"%s", "%d", "%"}) {
        EXPECT_EQ(count(text, placeholder), count(builtIn.english, placeholder))
            << builtIn.key << " " << language << " " << placeholder;
      }
    }
  }
  // The two messages concern different fields, so a translation that words them alike would leave
  // the user unsure which one is empty.
  for (const std::string& language : languages) {
    EXPECT_STRNE(root.child("IDS_ID_EMPTY").child(language.c_str()).text().get(),
                 root.child("IDS_DEVICE_ID_EMPTY").child(language.c_str()).text().get())
        << language;
  }

  CLanguage lithuanian(LangId(0x27, 1));
  ASSERT_TRUE(lithuanian.Load(QB_SHIPPED_LANGUAGE_FILE));
  ASSERT_EQ(lithuanian.ExtraLanguages().size(), 14u);
  // Index 13 is the last of the 14, so the table was read to its end.
  EXPECT_EQ(lithuanian.ExtraLanguages()[13].languageId, "UA");
  EXPECT_EQ(lithuanian.Lookup("IDS_DEVICE_PORT"), "Įrenginio prievadas");
  CLanguage english(LangId(0x09, 1));
  ASSERT_TRUE(english.Load(QB_SHIPPED_LANGUAGE_FILE));
  EXPECT_EQ(english.ExtraLanguages().size(), 0u);  // read only when the table is needed
}

TEST_F(LanguageTest, WindowsFolderOverrideReplacesTheChosenLanguage) {
  // The system language passed below is English, so Japanese texts can only come from the
  // override.
  SetOverride("JPN");
  CLanguage japanese(LangId(0x09, 1));
  ASSERT_TRUE(japanese.Load(QB_SHIPPED_LANGUAGE_FILE));
  EXPECT_EQ(japanese.LanguageId(), "JPN");
  EXPECT_EQ(japanese.Lookup("IDS_ADD_ZEL"), "追加");

  // An override that names no known language still replaces the system's German: the lookup finds
  // no XX text and goes on to English, not back to German.
  SetOverride("XX");
  CLanguage unknown(LangId(0x07, 1));
  ASSERT_TRUE(unknown.Load(QB_SHIPPED_LANGUAGE_FILE));
  EXPECT_EQ(unknown.Lookup("IDS_ADD_ZEL"), "Add");
}

TEST_F(LanguageTest, ExtraTableIsCutAtFortyEntriesAndNoMatchMeansEnglish) {
  std::string xml = "<R><IDS_NEW_LANGUAGE>";
  // Five more entries than are kept, and only the last one, 45, matches the language asked for.
  for (int n = 1; n <= 45; ++n) {
    const std::string s = std::to_string(n);
    xml += "<LAN_NAME_" + s + ">A very long display name</LAN_NAME_" + s + ">";
    // The id is written in decimal, so 0x27 stands in the file as 39 and 0x60 as 96.
    xml += "<LAN_OS_PRIID_" + s + ">" + std::to_string(n == 45 ? 0x27 : 0x60) + "</LAN_OS_PRIID_" + s + ">";
    xml += "<LAN_OS_SUBID_" + s + ">0</LAN_OS_SUBID_" + s + ">";
    xml += "<LAN_XMLID_" + s + ">X" + s + "LONGID</LAN_XMLID_" + s + ">";
  }
  xml += "</IDS_NEW_LANGUAGE><IDS_A><EN>a</EN></IDS_A></R>";
  CLanguage language(LangId(0x27, 1));
  ASSERT_TRUE(language.LoadFromBuffer(xml, "t"));
  ASSERT_EQ(language.ExtraLanguages().size(), 40u);
  // Names are cut to 15 characters and ids to 5: "X1LONGID" becomes "X1LON".
  EXPECT_EQ(language.ExtraLanguages()[0].displayName, "A very long dis");
  EXPECT_EQ(language.ExtraLanguages()[0].languageId, "X1LON");
  EXPECT_EQ(language.LanguageId(), "EN");  // the only match was entry 45
}

TEST_F(LanguageTest, MalformedOrMissingFileGivesTheBuiltInEnglishTexts) {
  CLanguage broken(LangId(0x07, 1));
  // Capturing has to begin before the load, as the message is written during it.
  testing::internal::CaptureStderr();
  // IDS_A is never closed, so the parser rejects the whole buffer.
  EXPECT_FALSE(broken.LoadFromBuffer("<R><IDS_A><EN>a</EN></R>", "ZELBridge.xml"));
  std::string trace = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the very start, so this tests the beginning and leaves
  // the parser's own words after it open.
  EXPECT_EQ(trace.rfind("Failed to load(ZELBridge.xml) : ", 0), 0u) << trace;
  // Nothing read before the error is kept, not even the English text that stood ahead of it.
  EXPECT_EQ(broken.Lookup("IDS_A"), "");
  EXPECT_EQ(broken.Lookup("IDS_ADD_ZEL"), "Add");

  CLanguage missing(LangId(0x09, 1));
  EXPECT_FALSE(missing.Load(m_root / "nothing.xml"));
  for (const BuiltInText& builtIn : BuiltInTexts()) {
    EXPECT_FALSE(builtIn.english.empty()) << builtIn.key;
    EXPECT_EQ(missing.Lookup(builtIn.key), builtIn.english);
  }
  EXPECT_EQ(missing.Lookup("IDS_NUMBER_RANGE"), "Please enter a number between %d and %d.");

  // LoadText goes through a language shared by the whole program, which is why it is cleared here
  // and not left to an earlier test.
  SetTheLanguage(nullptr);  // no table at all: the same texts
  EXPECT_EQ(LoadText("IDS_DEVICE_PORT"), "Device Port");
  EXPECT_EQ(LoadText("IDS_NO_SUCH_KEY"), "");
}

// Encoding and "@" suffixes play no part in the mapping, and the territory decides between zh_TW
// and zh_CN. "C" and "POSIX" name no language and give English.
TEST(SystemLanguage, LocaleNamesMapToWindowsLanguageIds) {
  EXPECT_EQ(LanguageIdFromLocale("de_DE.UTF-8"), LangId(0x07, 1));
  EXPECT_EQ(LanguageIdFromLocale("zh_TW.UTF-8"), LangId(0x04, 1));
  EXPECT_EQ(LanguageIdFromLocale("zh_CN"), LangId(0x04, 2));
  EXPECT_EQ(LanguageIdFromLocale("lt_LT@euro"), LangId(0x27, 1));
  EXPECT_EQ(LanguageIdFromLocale("C"), LangId(0x09, 1));
  EXPECT_EQ(LanguageIdFromLocale("POSIX"), LangId(0x09, 1));
  ::setenv("QB_LANGID", "0x0407", 1);
  // QB_LANGID is read as a hexadecimal number and comes before the locale; 0x0407 is the same
  // value as LangId(0x07, 1).
  EXPECT_EQ(SystemDefaultLanguageId(), 0x0407);
  ::unsetenv("QB_LANGID");
}

}  // namespace
