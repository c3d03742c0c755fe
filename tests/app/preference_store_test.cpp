/*
 * Tests PreferenceStore's file handling and DataProtector's encryption against a temp config
 * folder. For the store it covers typed values that survive a reload, owner-only file modes,
 * corrupt or deeply nested files set aside as .corrupt and read as empty, failed writes that leave
 * memory unchanged, and store or key files replaced by symbolic links. The protector tests check
 * that protecting the same value twice gives different results, that old unprotected values pass
 * through, and that any altered or foreign value throws.
 */
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <cmath>
#include <functional>
#include <QFile>

#include "app_test_util.h"
#include "support/logging.h"

namespace norvo {
namespace {

using test::TempConfigTest;

// Returns only the permission bits, or 0 when stat fails, so a missing file fails every 0600
// check. stat follows links, which is why the link test checks isSymLink separately.
mode_t modeOf(const QString& path) {
  struct stat st {};
  if (::stat(path.toLocal8Bit().constData(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class PreferenceStoreTest : public TempConfigTest {};

TEST_F(PreferenceStoreTest, TypedValuesSurviveAReloadInAnOwnerOnlyFile) {
  auto store = PreferenceStore::instance();
  ASSERT_TRUE(store->filePath().startsWith(configDir()));
  // Covers non-ASCII text, a list holding an empty string, and an empty list, which must read back
  // as empty rather than missing.
  store->setString("text", "héllo");
  store->setInt("int", 4);
  store->setDouble("double", 4.0);
  store->setBool("flag", true);
  store->setStringList("list", {"a", "", "c"});
  store->setStringList("empty", {});

  // A separate instance on the same path reads what the first instance wrote to disk.
  PreferenceStore reread(store->filePath());
  EXPECT_EQ(reread.getString("text"), "héllo");
  EXPECT_EQ(reread.getInt("int"), 4);
  // 4 and 4.0 stay apart.
  EXPECT_EQ(reread.getDouble("double"), 4.0);
  EXPECT_THROW(reread.getInt("double"), PreferenceTypeError);
  EXPECT_THROW(reread.getDouble("int"), PreferenceTypeError);
  EXPECT_EQ(reread.getBool("flag"), true);
  EXPECT_EQ(reread.getStringList("list"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(reread.getStringList("empty"), std::vector<std::string>{});
  EXPECT_FALSE(reread.getString("missing"));

  // A removal through one instance is persisted, as a third instance shows.
  reread.remove("text");
  EXPECT_FALSE(PreferenceStore(store->filePath()).containsKey("text"));
  EXPECT_EQ(modeOf(store->filePath()), 0600u);
  EXPECT_THROW(store->setDouble("nan", std::nan("")), std::invalid_argument);
}

TEST_F(PreferenceStoreTest, ACorruptFileIsKeptAsideAndReadAsEmpty) {
  const QString path = PreferenceStore::defaultFilePath();
  QDir().mkpath(QFileInfo(path).absolutePath());
  // Both a truncated document and valid JSON that is not an object count as corrupt. The exact
  // bytes are copied aside, and the store stays writable afterwards.
  for (const QByteArray& content : {QByteArray("{\"a\": tru"), QByteArray("[1, 2]")}) {
    SCOPED_TRACE(content.toStdString());
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(content);
    }
    PreferenceStore store(path);
    EXPECT_TRUE(store.keys().empty());
    QFile aside(path + ".corrupt");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), content);
    store.setString("k", "v");
    EXPECT_EQ(PreferenceStore(path).getString("k"), "v");
  }
}

TEST_F(PreferenceStoreTest, AFailedWriteLeavesTheStoreAsItWas) {
  // The folder the file should live in is a regular file: nothing can be written.
  QFile blocker(configDir() + "/blocked");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  PreferenceStore store(configDir() + "/blocked/preferences.json");
  // The throw must come without the value staying in memory.
  EXPECT_THROW(store.setString("k", "v"), PreferenceWriteError);
  EXPECT_FALSE(store.containsKey("k"));
}

// Someone replaced a store's file by a symbolic link to another file: the
// next write makes a real file in the link's place and the other file is
// never written.
TEST_F(PreferenceStoreTest, AStoreFileThatIsALinkIsReplacedAndItsTargetKeptAsItWas) {
  const QString victim = configDir() + "/victim.txt";
  // Each case names the file to hijack, the write that should run into the link, and the log line
  // that must report it.
  struct Case {
    const char* name;
    QString path;
    std::function<void()> write;
    const char* logged;
  } cases[] = {
      {"preferences", PreferenceStore::defaultFilePath(),
       [] { PreferenceStore(PreferenceStore::defaultFilePath()).setString("appToken", "secret-token"); },
       "was a symbolic link; replaced by a real file"},
      // A key file behind a link is a key someone else knows: set aside, and
      // a new one made.
      {"data protection key", DataProtector::defaultKeyFilePath(),
       [] {
         // Dropping the cached protector makes instance() open the key file again, where it meets
         // the link.
         DataProtector::resetInstance();
         DataProtector::instance()->protect("secret-token");
       },
       "the data protection key file is a symbolic link; moved aside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      QFile f(victim);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(R"({"theirs":"not yours"})");
    }
    // Any file left from an earlier case is removed so the link can be created in its place.
    QDir().mkpath(QFileInfo(c.path).absolutePath());
    QFile::remove(c.path);
    ASSERT_TRUE(QFile::link(victim, c.path));
    LogCapture log;
    c.write();
    EXPECT_FALSE(QFileInfo(c.path).isSymLink());
    EXPECT_TRUE(QFileInfo(c.path).isFile());
    EXPECT_EQ(modeOf(c.path), 0600u);
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(R"({"theirs":"not yours"})"));
    EXPECT_TRUE(log.contains(c.logged));
  }
  // The token written in the preferences case lands in the real file that replaced the link.
  EXPECT_EQ(PreferenceStore(PreferenceStore::defaultFilePath()).getString("appToken"), "secret-token");
}

TEST_F(PreferenceStoreTest, ADeeplyNestedFileIsSetAsideAsCorrupt) {
  const QString path = PreferenceStore::defaultFilePath();
  QDir().mkpath(QFileInfo(path).absolutePath());
  // Depth d builds {"k": followed by d copies of {"a":, then null and d+1 closing braces; depth 1
  // gives {"k":{"a":null}}. Even the shallowest case, 1,001 levels of objects, is expected to be
  // set aside.
  for (const size_t depth : {size_t{1'000}, size_t{30'000}, size_t{200'000}}) {
    SCOPED_TRACE(depth);
    QByteArray content = "{\"k\":";
    for (size_t i = 0; i < depth; ++i) content += "{\"a\":";
    content += "null" + QByteArray(int(depth) + 1, '}');
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(content);
    }
    PreferenceStore store(path);
    EXPECT_TRUE(store.keys().empty());
    EXPECT_TRUE(QFile::exists(path + ".corrupt"));
  }
}

class DataProtectorTest : public TempConfigTest {};

TEST_F(DataProtectorTest, ProtectsWithAnOwnerOnlyKeyAndPassesOldValuesThrough) {
  auto protector = DataProtector::instance();
  const std::string secret = R"({"access_token":"abc"})";
  // Protecting the same secret twice gives a different output each time, and the plaintext never
  // shows in the result.
  const std::string a = protector->protect(secret);
  const std::string b = protector->protect(secret);
  EXPECT_TRUE(DataProtector::isProtected(a));
  EXPECT_NE(a, b);  // a fresh nonce each time
  EXPECT_EQ(a.find("abc"), std::string::npos);
  EXPECT_EQ(protector->unprotect(a), secret);
  EXPECT_EQ(protector->unprotect(protector->protect("")), "");
  // A value that is not in the protected form passes through unchanged, which is how values stored
  // before protection are still read.
  EXPECT_EQ(protector->unprotect("plain old value"), "plain old value");
  EXPECT_EQ(modeOf(DataProtector::defaultKeyFilePath()), 0600u);

  // A later run reads the same key from disk.
  DataProtector::resetInstance();
  EXPECT_EQ(DataProtector::instance()->unprotect(a), secret);
}

TEST_F(DataProtectorTest, TamperedOrForeignValuesAreRejected) {
  DataProtector protector(configDir() + "/k1");
  const std::string good = protector.protect("payload-of-some-length");
  // Strips the five-character nvp1: prefix and decodes the base64 body so single bytes can be
  // altered; reencode puts the prefix back.
  QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(good.substr(5)));
  auto reencode = [](QByteArray bytes) { return "nvp1:" + bytes.toBase64().toStdString(); };
  QByteArray flippedCipher = raw;
  flippedCipher[14] = static_cast<char>(flippedCipher[14] ^ 0x01);
  QByteArray flippedTag = raw;
  flippedTag[flippedTag.size() - 1] = static_cast<char>(flippedTag[flippedTag.size() - 1] ^ 0x80);

  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"cipher bit flipped", reencode(flippedCipher)},
      {"tag bit flipped", reencode(flippedTag)},
      {"truncated", reencode(raw.left(raw.size() - 1))},
      {"too short", reencode(raw.left(20))},
      {"not base64", "nvp1:***"},
      {"under another key", DataProtector(configDir() + "/k2").protect("payload-of-some-length")},
  };
  // Every altered or foreign value throws DataProtectionError, and the untouched value still
  // decrypts afterwards, so failed attempts leave the protector usable.
  for (const auto& c : cases) EXPECT_THROW(protector.unprotect(c.value), DataProtectionError) << c.name;
  EXPECT_EQ(protector.unprotect(good), "payload-of-some-length");
}

}  // namespace
}  // namespace norvo
