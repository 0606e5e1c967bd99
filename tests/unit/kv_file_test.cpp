// Key=value files: the key rule, the lenient reader (same result from text and from a file),
// and the strict atomic writer (refusals, failures leave the old file, no temporary left over).
#include "base/kv_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvanel {
namespace {

using corvanel::testing::fileMode;
using corvanel::testing::readFile;
using corvanel::testing::TempDir;
using corvanel::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Directory iteration has no defined order, so the names are sorted before a test compares them
// with a fixed list. Names starting with a dot are included, so a hidden temporary left behind
// would show up.
std::vector<std::string> dirEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Separators such as "_", "-", "." and blanks start a new word, and so does a digit before a
// letter: "a1b" gives "A1B". A capital is lowered when the original character before it was a
// capital. In "nodeURL" the U follows a small letter and stays, while R and L follow capitals,
// which gives "NodeUrl".
TEST(KeyToFieldName, SpellingsOfOneKeyMeetAndCapitalsAfterCapitalsAreLowered) {
  const std::pair<std::string, std::string> cases[] = {
      {"node_url", "NodeUrl"},
      {"NODE_URL", "NodeUrl"},
      {"node-url", "NodeUrl"},
      {"nodeURL", "NodeUrl"},
      {"node url", "NodeUrl"},
      {"NodeUrl", "NodeUrl"},
      {"  log_file\t", "LogFile"},
      {"uID", "UId"},  // not Uid: the D follows an original capital, the I does not
      {"MAIN.n_lru_nuked", "MainNLruNuked"},
      {"last_update_timestamp", "LastUpdateTimestamp"},
      {"a1b", "A1B"},
      {"x/y", "Xy"},           // dropped byte is no word separator
      {"_/y", "Y"},            // first letter is upper-cased wherever it stands
      {"A_B", "AB"},           // B starts a word, so it stays a capital
      {"p\xc3\xa4ss", "Pss"},  // non-ASCII bytes are dropped
      {"", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(keyToFieldName(key), want) << key;
}

// An underscore goes before a capital that follows a small letter or a digit, so "Port2Http"
// becomes "port2_http". Capitals in a row are not split: "HTTPPort" becomes "httpport", which
// keyToFieldName would turn into "Httpport", so the two functions are not exact inverses.
TEST(FieldNameToKey, LowerSnakeCaseOfTheConfigFields) {
  const std::pair<std::string, std::string> cases[] = {
      {"Uid", "uid"},          {"Password", "password"},    {"NodeUrl", "node_url"},
      {"LogFile", "log_file"}, {"Port2Http", "port2_http"}, {"HTTPPort", "httpport"},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(fieldNameToKey(field), want) << field;
}

// The wanted pairs are in line order, with names as keyToFieldName spells them. A repeated key
// gives two pairs, so letting the later one win is up to whoever applies the list.
struct ReadCase {
  std::string name;
  std::string text;
  KeyValues want;
};

std::vector<ReadCase> readCases() {
  // "uid=" takes 4 bytes, so this line is exactly 65535 bytes long and its value 65531. The
  // variants with a CR give one more byte to it, leaving a value of 65530 in the longest line that
  // is still read.
  const std::string long65535 = "uid=" + std::string(65535 - 4, 'a');
  const std::string long65536 = "uid=" + std::string(65536 - 4, 'a');
  const std::string crLong65535 = "uid=" + std::string(65535 - 5, 'a') + "\r";
  const std::string crLong65536 = "uid=" + std::string(65536 - 5, 'a') + "\r";
  // The rows show the order of the steps. A "#" cuts the line before "=" is looked for, so
  // "u#id=x" gives nothing. Trimming applies to the ends of the whole line, so "uid = abc" keeps
  // the blank before "abc". A line over the limit ends the reading: later lines are lost too, but
  // the pairs before it stay.
  return {
      {"later line wins", "uid=abc\nuid=def\n", {{"Uid", "abc"}, {"Uid", "def"}}},
      {"indented with trailing comment", "   password=s3 # note\n", {{"Password", "s3"}}},
      {"comment line", "# uid=x\n", {}},
      {"hash inside key", "uid#=x\n", {}},
      {"hash leaves no equals", "u#id=x\n", {}},
      {"blank around equals stays in value", "uid = abc\n", {{"Uid", " abc"}}},
      {"second equals cuts value", "password=a=b\n", {{"Password", "a"}}},
      {"no equals", "just words\n\n", {}},
      {"empty value", "node_url=\n", {{"NodeUrl", ""}}},
      {"empty key", "=v\n", {{"", "v"}}},
      {"unicode space trimmed", "\xc2\x85uid=abc\xc2\xa0\n", {{"Uid", "abc"}}},
      {"crlf", "uid=abc\r\npassword=p\r\n", {{"Uid", "abc"}, {"Password", "p"}}},
      {"inner cr kept", "uid=a\rb\n", {{"Uid", "a\rb"}}},
      {"last line without line end", "uid=a\npassword=p\r", {{"Uid", "a"}, {"Password", "p"}}},
      {"65535-byte line is read",
       long65535 + "\nlog_file=l\n",
       {{"Uid", std::string(65531, 'a')}, {"LogFile", "l"}}},
      {"65536-byte line ends reading",
       "password=p\n" + long65536 + "\nlog_file=l\n",
       {{"Password", "p"}}},
      {"cr counts towards the limit",
       crLong65535 + "\n" + crLong65536 + "\nlog_file=l\n",
       {{"Uid", std::string(65530, 'a')}}},
      {"unterminated 65535 read", long65535, {{"Uid", std::string(65531, 'a')}}},
      {"unterminated 65536 dropped", long65536, {}},
      {"empty", "", {}},
  };
}

TEST(ParseKeyValue, TextAndFileGiveTheDocumentedPairs) {
  TempDir dir;
  for (const auto& c : readCases()) {
    EXPECT_EQ(parseKeyValueText(c.text), c.want) << c.name;
    // The file reader streams in chunks; it must draw the same line boundaries.
    writeFile(dir.file("f.conf"), c.text);
    auto got = readKeyValueFile(dir.file("f.conf"));
    // A line that is too long is not an error, so even those rows must succeed, with the pairs
    // found up to that point.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseKeyValue, BinaryGarbageIsSkippedWithoutHarm) {
  // The fixed seed makes the same 1 MiB of text on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  std::string text(1 << 20, '\0');
  for (char& ch : text) {
    // Bias towards the bytes the parser looks at, so many lines reach every rule.
    const auto r = rng() % 16;
    // Four of the sixteen values of r pick a byte with a meaning to the parser. The other twelve
    // take a random byte, which may happen to be one of those as well.
    ch = r == 0 ? '\n' : r == 1 ? '=' : r == 2 ? '#' : r == 3 ? '\r' : static_cast<char>(rng());
  }
  const auto pairs = parseKeyValueText(text);
  // Without at least one pair the loop below would check nothing and still pass.
  EXPECT_FALSE(pairs.empty());
  for (const auto& [name, value] : pairs) {
    // A line end closes the line, "#" starts a comment and a second "=" cuts the value, so none of
    // them can be part of one. CR is not in the list because it is kept inside a line.
    EXPECT_EQ(value.find_first_of("\n=#"), std::string::npos);
    // The cast is needed because isalnum is undefined for a negative char, which a byte above 0x7F
    // is where char is signed.
    for (const char ch : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
  }
}

TEST(ReadKeyValueFile, MissingFileFailsWithTheSystemTextAndDirectoryIsRefused) {
  TempDir dir;
  auto missing = readKeyValueFile(dir.file("corvanel.conf"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "open " + dir.file("corvanel.conf") + ": no such file or directory");

  // Opening a directory for reading can succeed on Linux, so the reader has to check the kind of
  // file itself, and it says so in its own words, not the system's.
  auto directory = readKeyValueFile(dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message,
            "open " + dir.path().string() + ": refused, not a regular file");
}

TEST(ReadKeyValueFile, SizeCapAndOwnershipRuleFollowTheRules) {
  TempDir dir;
  const std::string path = dir.file("f.conf");
  // "uid=12345\n" is 4 + 5 + 1 = 10 bytes, so the first read shows that a file of exactly maxBytes
  // is accepted. One more digit makes 11 and is refused as a whole, not cut short.
  const KeyValueReadRules small{.maxLine = kMaxKeyValueLine, .maxBytes = 10, .trustedOnly = true};
  writeFile(path, "uid=12345\n");  // exactly 10 bytes
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(readKeyValueFile(path, nullptr, small).has_value());
  writeFile(path, "uid=123456\n");
  auto big = readKeyValueFile(path, nullptr, small);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "read " + path + ": refused, larger than 10 bytes");

  // A storage file is the agent's own output: only its kind and size are checked.
  ::chmod(path.c_str(), 0666);
  // Mode 0666 lets group and others write, which the default rules refuse. The next call turns off
  // only trustedOnly, and the members it does not name keep their defaults.
  EXPECT_FALSE(readKeyValueFile(path).has_value());
  auto storage = readKeyValueFile(path, nullptr, {.trustedOnly = false});
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(*storage, (KeyValues{{"Uid", "123456"}}));
}

TEST(WriteKeyValueFile, ReplacesContentWithExactLinesAndMode) {
  TempDir dir;
  const std::string path = dir.file("x.conf");
  writeFile(path, "# old comment\nother=1\n");
  ::chmod(path.c_str(), 0644);

  // A leading blank, an inner tab, non-ASCII text and an empty value are all things the reader
  // returns unchanged, so the writer has to accept them.
  const KeyValues lines = {{"uid", " lead"}, {"password", "p\xc3\xa4ss\tword"}, {"log_file", ""}};
  ASSERT_TRUE(writeKeyValueFileAtomic(path, lines).has_value());
  // The old comment and "other=1" are gone: the writer replaces the file and does not merge into
  // it. The mode also comes from the call, 0600 when none is given, and not from the old file's
  // 0644.
  EXPECT_EQ(readFile(path), "uid= lead\npassword=p\xc3\xa4ss\tword\nlog_file=\n");
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"x.conf"});

  // Whatever the writer accepts, the reader gives back unchanged.
  const KeyValues back = parseKeyValueText(readFile(path));
  ASSERT_EQ(back.size(), lines.size());
  // Only the values are compared, because the reader returns field names: "uid" comes back as
  // "Uid".
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(back[i].second, lines[i].second);

  ASSERT_TRUE(writeKeyValueFileAtomic(path, {{"accepted", "0"}}, 0644).has_value());
  EXPECT_EQ(fileMode(path), 0644u);
}

TEST(WriteKeyValueFile, RefusesWhatCannotBeReadBackAndKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("x.conf");
  const std::string old = "uid=u\npassword=old\n";
  writeFile(path, old);
  ::chmod(path.c_str(), 0600);

  // Every refused value begins with this marker, so one check per row shows that the message names
  // the key and the reason without quoting the value.
  const std::string secret = "Zq9secret";
  // Each value would come back changed or not at all. The reader would cut it at "=", "#" or a
  // line end, trim white space from its end (C2 A0 is a no-break space), or stop at a line of over
  // 70000 bytes.
  const std::pair<std::string, std::string> values[] = {
      {secret + "=tail", "contains \"=\""},
      {secret + "#tail", "contains \"#\""},
      {secret + "\ntail", "contains a line end"},
      {secret + "\r", "contains a line end"},
      {secret + " ", "ends in white space"},
      {secret + "\xc2\xa0", "ends in white space"},
      {secret + std::string(70000, 'x'), "is too long"},
  };
  for (const auto& [value, why] : values) {
    // The valid uid comes first, so the unchanged file checked below also proves that one bad pair
    // stops the whole write and not just its own line.
    auto st = writeKeyValueFileAtomic(path, {{"uid", "new"}, {"password", value}});
    ASSERT_FALSE(st.has_value()) << why;
    EXPECT_EQ(st.error().message, "value of password " + why + ", which the file cannot hold");
    EXPECT_THAT(st.error().message, Not(HasSubstr(secret)));
  }
  // The writer is stricter about keys than the reader, which does return a pair for "=v" and
  // accepts blanks in a key.
  for (const std::string key : {"", "a=b", "a b", "a#b"}) {
    EXPECT_FALSE(writeKeyValueFileAtomic(path, {{key, "v"}}).has_value()) << key;
  }
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"x.conf"});
}

// Keeps the file size limit low for one call so that write() fails half-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, write() fails with an error that the writer can report.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. A process without privileges could not raise the hard limit
    // again, and the destructor has to restore the old one.
    rlimit low = saved_;
    low.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &low);
  }
  // The limit and the signal handler belong to the whole process, so both must be back before
  // anything else writes a file.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

TEST(WriteKeyValueFile, FailuresLeaveTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("x.conf");
  const std::string old = "uid=old\n";
  writeFile(path, old);

  {
    // Declared outside the inner block so that the limit is already lifted when the assertions
    // run, as a failing one may itself write to a file.
    Status st;
    {
      // The line needs 4 + 100 + 1 = 105 bytes, so a limit of 16 is hit during the write. The
      // message names the target path, not the temporary.
      FileSizeLimit limit(16);
      st = writeKeyValueFileAtomic(path, {{"uid", std::string(100, 'n')}});
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "write " + path + ": file too large");
  }
  EXPECT_EQ(readFile(path), old);

  // The target is a directory: everything succeeds up to the rename.
  std::filesystem::create_directory(dir.file("d.conf"));
  // The content lets the last check show that the failed rename left the directory as it was.
  writeFile(dir.file("d.conf") + "/inside", "x");
  auto renamed = writeKeyValueFileAtomic(dir.file("d.conf"), {{"uid", "n"}});
  ASSERT_FALSE(renamed.has_value());
  EXPECT_THAT(renamed.error().message,
              ::testing::StartsWith("rename " + dir.file("d.conf") + ": "));

  // The writer does not create a missing parent directory, and the error names the path the caller
  // passed.
  auto noDir = writeKeyValueFileAtomic(dir.file("missing/x.conf"), {{"uid", "n"}});
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().message,
            "open " + dir.file("missing/x.conf") + ": no such file or directory");

  EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"d.conf", "x.conf"}));
  EXPECT_EQ(dirEntries(dir.file("d.conf")), std::vector<std::string>{"inside"});
}

}  // namespace
}  // namespace corvanel
