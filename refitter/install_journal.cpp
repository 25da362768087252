/*
 * Writes, extends and reads back the text file that tells the next run what this one was about to
 * change. One table of record kinds serves both directions, giving the writer its names and the
 * reader its names and field counts. Create publishes the plan and keeps the descriptor that
 * Append writes through, until Remove closes it and deletes the file. After a killed run,
 * ReadJournal parses what is there and OpenExisting makes Append usable again. Parsing is strict:
 * one complete line that is not understood rejects the whole journal.
 */
#include "refitter/install_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/file_replace.h"

namespace refitter {
namespace {

// Compared as a whole line, so changing it makes a journal left by an earlier run unreadable.
constexpr std::string_view kHeader = "refitter journal 1";

// Ties a record kind to its word in the file and to the number of fields its line must have.
struct KindName {
  JournalRecord::Kind kind;
  std::string_view name;
  std::size_t fields;  // after the name
};
// A new kind needs a row here, or NameOf writes "?" for it and TakeLine refuses that line. The
// counts must match what JournalRecordLine writes: path, section, key and value for an edit, the
// path alone for the others.
constexpr std::array<KindName, 6> kKinds = {{
    {JournalRecord::Kind::kFolder, "folder", 1},
    {JournalRecord::Kind::kReplace, "replace", 1},
    {JournalRecord::Kind::kCreate, "create", 1},
    {JournalRecord::Kind::kIniEdit, "ini", 4},
    {JournalRecord::Kind::kIniKept, "ini-kept", 1},
    {JournalRecord::Kind::kIniMade, "ini-made", 1},
}};

// Leaves no raw tab or line feed in a field, so both can serve as separators. Escaping the
// backslash as well keeps the result unambiguous: a tab becomes \t, while a backslash followed by
// the letter t becomes \\t.
std::string Escaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The inverse of Escaped. A backslash at the end of the field, or before a character that Escaped
// does not produce, makes the whole field invalid rather than being kept as text.
std::optional<std::string> Unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    if (++i == field.size()) return std::nullopt;
    switch (field[i]) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Empty fields are kept, so two tabs in a row give an empty field between them. Even an empty line
// yields one field, which is why TakeLine may read fields[0] unchecked. The views point into the
// line and live no longer than its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// One record line into content; false with why set when it is no line of a journal.
bool TakeLine(std::string_view line, JournalContent& content, std::string& why) {
  // State lines match only as a whole and set a flag; they add nothing to the records.
  if (line == kJournalStaged) {
    content.staged = true;
    return true;
  }
  if (line == kJournalUndo) {
    content.undo = true;
    return true;
  }
  std::vector<std::string_view> fields = Fields(line);
  for (const KindName& kind : kKinds) {
    if (fields[0] != kind.name) continue;
    // The kind's name is a field too, so an "ini" line with its 4 fields splits into 5 pieces.
    if (fields.size() != kind.fields + 1) {
      why = "a \"" + std::string(kind.name) + "\" line has " + std::to_string(fields.size() - 1) + " fields";
      return false;
    }
    std::vector<std::string> values;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      // Unescaped only after the split, so a tab that belongs to a path cannot be taken for a
      // separator.
      auto value = Unescaped(fields[i]);
      if (!value) {
        why = "a \"" + std::string(kind.name) + "\" line has a broken escape";
        return false;
      }
      values.push_back(std::move(*value));
    }
    // An edit may name no file at all: the profile's path was empty, and the edit fails.
    const bool mayBeEmpty = kind.kind == JournalRecord::Kind::kIniEdit && values[0].empty();
    // A relative path would depend on the current folder of the run that reads it.
    if (!mayBeEmpty && (values[0].empty() || values[0].front() != '/')) {
      why = "a \"" + std::string(kind.name) + "\" line names no absolute path";
      return false;
    }
    JournalRecord record{kind.kind, values[0], {}, {}, {}};
    if (kind.kind == JournalRecord::Kind::kIniEdit) {
      record.section = values[1];
      record.key = values[2];
      record.value = values[3];
    }
    content.records.push_back(std::move(record));
    return true;
  }
  // Cut to 40 bytes so that a damaged line cannot flood the message.
  why = "an unknown line \"" + std::string(fields[0].substr(0, 40)) + "\"";
  return false;
}

std::string_view NameOf(JournalRecord::Kind kind) {
  for (const KindName& entry : kKinds)
    if (entry.kind == kind) return entry.name;
  return "?";
}

// Syncing a file does not secure its name; the folder that holds the name needs a sync of its own.
bool FlushFolder(const std::filesystem::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.Get()) == 0;
}

}  // namespace

namespace {

// ".NAME<suffix>" beside the target.
std::string Beside(std::string_view target, std::string_view suffix) {
  // "/opt/zel/ZEL.exe" with ".refitter-new" gives "/opt/zel/.ZEL.exe.refitter-new". Staying in the
  // target's own folder lets a plain rename swap the files.
  const std::size_t slash = target.rfind('/');
  const std::size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  std::string beside(target.substr(0, name));
  beside += '.';
  beside += target.substr(name);
  beside += suffix;
  return beside;
}

}  // namespace

std::string StagedName(const std::string& target) { return Beside(target, ".refitter-new"); }

std::string KeptName(const std::string& target) { return Beside(target, ".refitter-undo"); }

// Only an edit carries section, key and value; for the other kinds these are not written, even if
// set.
std::string JournalRecordLine(const JournalRecord& record) {
  std::string line(NameOf(record.kind));
  line += "\t" + Escaped(record.path);
  if (record.kind == JournalRecord::Kind::kIniEdit)
    line += "\t" + Escaped(record.section) + "\t" + Escaped(record.key) + "\t" + Escaped(record.value);
  return line + "\n";
}

std::string JournalStateLine(std::string_view state) { return std::string(state) + "\n"; }

std::string JournalPlanText(const std::vector<JournalRecord>& plan) {
  std::string text = std::string(kHeader) + "\n";
  for (const JournalRecord& record : plan) text += JournalRecordLine(record);
  return text;
}

std::optional<JournalContent> ParseJournal(std::string_view text, std::string& why) {
  JournalContent content;
  // Set until the first complete line has proved to be the header. Empty text, or a header cut
  // short, leaves it set and is refused after the loop.
  bool header = true;
  while (true) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // a line cut short never counts
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.size() > kMaxJournalLine) {
      why = "a line is longer than " + std::to_string(kMaxJournalLine) + " bytes";
      return std::nullopt;
    }
    if (header) {
      if (line != kHeader) {
        why = "it does not begin with \"" + std::string(kHeader) + "\"";
        return std::nullopt;
      }
      header = false;
      continue;
    }
    if (content.records.size() >= kMaxJournalRecords) {
      why = "it holds more than " + std::to_string(kMaxJournalRecords) + " records";
      return std::nullopt;
    }
    if (!TakeLine(line, content, why)) return std::nullopt;
  }
  if (header) {
    why = "it has no header line";
    return std::nullopt;
  }
  return content;
}

CInstallJournal::CInstallJournal(std::filesystem::path workFolder) : m_workFolder(std::move(workFolder)) {}

std::filesystem::path CInstallJournal::Path() const { return m_workFolder / kJournalName; }

// The plan is written and synced under a temporary name before link() gives it the journal's name,
// so whoever finds that name finds the whole plan. For a moment both names lead to one file;
// dropping the temporary one leaves the journal.
std::optional<FileFault> CInstallJournal::Create(const std::vector<JournalRecord>& plan) {
  const std::filesystem::path journal = Path();
  std::string temp = (m_workFolder / ("." + std::string(kJournalName) + ".XXXXXX")).string();
  platform::UniqueFd fd = platform::CreateUniqueFile(temp);
  if (!fd) return FaultFromErrno("Cannot create the journal", journal);
  const std::string text = JournalPlanText(plan);
  if (!platform::WriteAll(fd.Get(), text.data(), text.size()) || ::fsync(fd.Get()) != 0) {
    // The fault is taken before unlink, which may set errno itself.
    FileFault fault = FaultFromErrno("Cannot write the journal", journal);
    ::unlink(temp.c_str());
    return fault;
  }
  // link() never replaces: a journal that is there belongs to a run not yet finished.
  if (::link(temp.c_str(), journal.c_str()) != 0) {
    FileFault fault = FaultFromErrno("Cannot create the journal", journal);
    ::unlink(temp.c_str());
    return fault;
  }
  ::unlink(temp.c_str());
  // Until the folder is synced a power cut could lose the journal's name, so on failure the
  // journal is withdrawn before the run changes anything on its strength.
  if (!FlushFolder(m_workFolder)) {
    FileFault fault = FaultFromErrno("Cannot write the journal", journal);
    ::unlink(journal.c_str());
    return fault;
  }
  // Appends go through the same open file, which now carries the journal's name.
  if (::lseek(fd.Get(), 0, SEEK_END) < 0) return FaultFromErrno("Cannot write the journal", journal);
  // Set only after every step has succeeded, so Open() stays false after a failed Create.
  m_fd = std::move(fd);
  return std::nullopt;
}

std::optional<FileFault> CInstallJournal::OpenExisting() {
  // Without O_CREAT a missing journal is a fault, not a new empty file. O_NOFOLLOW refuses a
  // symbolic link in its place.
  m_fd.Reset(::open(Path().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!m_fd) return FaultFromErrno("Cannot write the journal", Path());
  return std::nullopt;
}

std::optional<FileFault> CInstallJournal::Append(const std::string& line) {
  if (!m_fd) return FileFault{"The journal is not open:", Path(), EBADF};
  // Success means the line has been flushed, so the caller may go on to the step it announces.
  if (!platform::WriteAll(m_fd.Get(), line.data(), line.size()) || ::fdatasync(m_fd.Get()) != 0)
    return FaultFromErrno("Cannot write the journal", Path());
  return std::nullopt;
}

std::optional<FileFault> CInstallJournal::Remove() {
  // Closed first, so Open() is false and Append refuses further lines even when the unlink fails.
  // A journal that is already gone counts as removed.
  m_fd.Reset();
  if (::unlink(Path().c_str()) != 0 && errno != ENOENT) return FaultFromErrno("Cannot remove the journal", Path());
  // Were the removal lost, the next run would finish this run a second time, which changes
  // nothing; the flush only keeps it from trying.
  (void)FlushFolder(m_workFolder);
  return std::nullopt;
}

std::variant<std::monostate, JournalContent, FileFault> ReadJournal(const std::filesystem::path& workFolder) {
  const std::filesystem::path journal = workFolder / kJournalName;
  platform::UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Only a missing file means there is nothing to finish; any other failure is reported, so an
    // unreadable journal is not mistaken for none.
    if (errno == ENOENT) return std::monostate{};
    return FaultFromErrno("Cannot read the journal", journal);
  }
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return FaultFromErrno("Cannot read the journal", journal);
  // Bounded before it is read: no journal of this program comes near it.
  constexpr off_t kMaxBytes = 256 << 20;
  // The size sets the buffer below, so it is capped first, at 256 << 20 = 268435456 bytes.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxBytes)
    return FileFault{"The journal is not one this program wrote:", journal, 0};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FaultFromErrno("Cannot read the journal", journal);
    // The file became shorter after fstat; the resize below drops the unread tail of zero bytes.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  std::string why;
  auto content = ParseJournal(text, why);
  // Error 0 keeps a system message out of the text; the reason stands in the action instead.
  if (!content) return FileFault{"The journal cannot be read (" + why + "):", journal, 0};
  return std::move(*content);
}

}  // namespace refitter
