#include "testenvironment.h"
#include "testfiles.h"
#include "updatesignature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run publish(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(PUBLISH_BIN), arguments);
    Run run;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions extra = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    return extra == QFile::Permissions() || file.setPermissions(file.permissions() | extra);
}

QString md5(const QString &path)
{
    return QString::fromLatin1(QCryptographicHash::hash(TestFiles::read(path), QCryptographicHash::Md5).toHex());
}

QJsonObject readJson(const QString &path)
{
    return QJsonDocument::fromJson(TestFiles::read(path)).object();
}

// A zip archive with one empty stored entry of the given name, written byte by byte so that names a
// zip tool would refuse to write can be tested.
QByteArray zipWithEmptyEntry(const QByteArray &name)
{
    QByteArray local;
    QDataStream l(&local, QIODevice::WriteOnly);
    l.setByteOrder(QDataStream::LittleEndian);
    l << quint32(0x04034b50) << quint16(20) << quint16(0) << quint16(0) << quint16(0) << quint16(0)
      << quint32(0) << quint32(0) << quint32(0) << quint16(name.size()) << quint16(0);
    local += name;
    QByteArray central;
    QDataStream c(&central, QIODevice::WriteOnly);
    c.setByteOrder(QDataStream::LittleEndian);
    c << quint32(0x02014b50) << quint16(20) << quint16(20) << quint16(0) << quint16(0) << quint16(0) << quint16(0)
      << quint32(0) << quint32(0) << quint32(0) << quint16(name.size()) << quint16(0) << quint16(0) << quint16(0)
      << quint16(0) << quint32(0) << quint32(0);
    central += name;
    QByteArray end;
    QDataStream e(&end, QIODevice::WriteOnly);
    e.setByteOrder(QDataStream::LittleEndian);
    e << quint32(0x06054b50) << quint16(0) << quint16(0) << quint16(1) << quint16(1) << quint32(central.size())
      << quint32(local.size()) << quint16(0);
    return local + central + end;
}

struct Keys
{
    QString privateKeyPath;
    QByteArray publicKey;
};

Keys keygen(const QString &folder)
{
    const Run run = publish({QStringLiteral("keygen"), QStringLiteral("--out"), folder});
    if (run.exitCode != 0)
        qWarning() << "keygen failed:" << run.err;
    return Keys{folder + QStringLiteral("/update-signing.pem"),
                TestFiles::read(folder + QStringLiteral("/update-signing.pub")).trimmed()};
}

QStringList listFiles(const QString &folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        names.append(QDir(folder).relativeFilePath(it.next()));
    names.sort();
    return names;
}

}

class TestPublish : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void folderBecomesPackageAndInformation();
    void folderAlsoBecomesObjects();
    void otherPlatformsAreKept();
    void zipIsPublishedAsItIs();
    void fileNameIsEncodedInLink();
    void olderVersionWarns();
    void keygenWritesKeyPair();
    void signedEntryVerifies();
    void badInputChangesNothing_data();
    void badInputChangesNothing();

private:
    QString m_unzip;
};

void TestPublish::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(QFileInfo(QStringLiteral(PUBLISH_BIN)).isExecutable());
    m_unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    QVERIFY2(!m_unzip.isEmpty(), "unzip is needed to check packages independently");
}

void TestPublish::folderBecomesPackageAndInformation()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString app = dir.filePath(QStringLiteral("app"));
    QVERIFY(writeFile(app + QStringLiteral("/tovrel.exe"), "#!/bin/sh\necho 2\n",
                      QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
    QVERIFY(writeFile(app + QStringLiteral("/lib/data.bin"), QByteArray(300000, 'x') + "end"));
    QVERIFY(writeFile(app + QStringLiteral("/.hidden"), "dot"));
    QVERIFY(QDir().mkpath(app + QStringLiteral("/empty")));
    const QString out = dir.filePath(QStringLiteral("www/update"));

    const Run run = publish({QStringLiteral("--source"), app, QStringLiteral("--version-code"), QStringLiteral("2"),
                             QStringLiteral("--key"), QStringLiteral("linux"), QStringLiteral("--device"),
                             QStringLiteral("kiosk-1"), QStringLiteral("--device"), QStringLiteral("kiosk-2"),
                             QStringLiteral("--base-url"), QStringLiteral("http://127.0.0.1:8080/update/"),
                             QStringLiteral("--output"), out, QStringLiteral("--no-objects")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // For a fleet whose updater cannot check a manifest, the package and its entry are all there is.
    QCOMPARE(listFiles(out), QStringList({QStringLiteral("linux-2.zip"), QStringLiteral("update.json")}));

    const QJsonObject entry = readJson(out + QStringLiteral("/update.json")).value(QStringLiteral("linux")).toObject();
    QCOMPARE(entry.value(QStringLiteral("version_code")).toInt(), 2);
    QCOMPARE(entry.value(QStringLiteral("file_name")).toString(), QStringLiteral("linux-2.zip"));
    QCOMPARE(entry.value(QStringLiteral("hash")).toString(), md5(out + QStringLiteral("/linux-2.zip")));
    QCOMPARE(entry.value(QStringLiteral("link")).toString(), QStringLiteral("http://127.0.0.1:8080/update/linux-2.zip"));
    QCOMPARE(entry.value(QStringLiteral("devices_id")).toArray(),
             QJsonArray({QStringLiteral("kiosk-1"), QStringLiteral("kiosk-2")}));
    // Without a signing key the entry carries the package's size and SHA-256, but no signature.
    const QByteArray package = TestFiles::read(out + QStringLiteral("/linux-2.zip"));
    QCOMPARE(entry.value(QStringLiteral("sha256")).toString(),
             QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(entry.value(QStringLiteral("size")).toDouble(), double(package.size()));
    QVERIFY(!entry.contains(QStringLiteral("signature")));
    QVERIFY(!entry.contains(QStringLiteral("manifest")));
    // Made from a folder, the package holds the whole version.
    QCOMPARE(entry.value(QStringLiteral("complete")), QJsonValue(true));
    QVERIFY(run.out.contains("content: complete\n"));

    // An independent unzip gets back the files, their content and the executable bit.
    const QString extracted = dir.filePath(QStringLiteral("extracted"));
    QProcess unzip;
    unzip.start(m_unzip, {QStringLiteral("-q"), out + QStringLiteral("/linux-2.zip"), QStringLiteral("-d"), extracted});
    QVERIFY(unzip.waitForFinished(30000));
    QCOMPARE(unzip.exitCode(), 0);
    QCOMPARE(listFiles(extracted), listFiles(app));
    QCOMPARE(TestFiles::read(extracted + QStringLiteral("/lib/data.bin")), TestFiles::read(app + QStringLiteral("/lib/data.bin")));
    QCOMPARE(TestFiles::read(extracted + QStringLiteral("/.hidden")), QByteArray("dot"));
    QVERIFY(QFileInfo(extracted + QStringLiteral("/tovrel.exe")).permissions() & QFile::ExeOwner);
    QVERIFY(!(QFileInfo(extracted + QStringLiteral("/lib/data.bin")).permissions() & QFile::ExeOwner));
}

// By default the entry names the version's manifest, which lists what the zip holds; pruning keeps
// the announced version's files.
void TestPublish::folderAlsoBecomesObjects()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString app = dir.filePath(QStringLiteral("app"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(writeFile(app + QStringLiteral("/bin/tovrel"), "v1", QFile::ExeOwner));
    QVERIFY(writeFile(app + QStringLiteral("/share/a.txt"), "text"));
    for (const char *code : {"1", "2"}) {
        const Run run = publish({QStringLiteral("--source"), app, QStringLiteral("--version-code"), QLatin1String(code),
                                 QStringLiteral("--key"), QStringLiteral("linux"), QStringLiteral("--base-url"),
                                 QStringLiteral("http://h/u"), QStringLiteral("--output"), out});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(writeFile(app + QStringLiteral("/bin/tovrel"), "v2", QFile::ExeOwner));
    }
    const QJsonObject manifest = readJson(out + QStringLiteral("/update.json"))
                                     .value(QStringLiteral("linux")).toObject().value(QStringLiteral("manifest")).toObject();
    QCOMPARE(manifest.value(QStringLiteral("name")).toString(), QStringLiteral("manifests/linux-2.json"));
    const QByteArray text = TestFiles::read(out + QStringLiteral("/manifests/linux-2.json"));
    QCOMPARE(manifest.value(QStringLiteral("size")).toDouble(), double(text.size()));
    QCOMPARE(manifest.value(QStringLiteral("sha256")).toString(),
             QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex()));
    QStringList listed;
    for (const QJsonValue &file : QJsonDocument::fromJson(text).object().value(QStringLiteral("files")).toArray())
        listed << file.toObject().value(QStringLiteral("path")).toString();
    QCOMPARE(listed, QStringList({QStringLiteral("bin/tovrel"), QStringLiteral("share/a.txt")}));

    const Run pruned = publish({QStringLiteral("prune"), QStringLiteral("--output"), out, QStringLiteral("--keep"),
                                QStringLiteral("1")});
    QVERIFY2(pruned.exitCode == 0, pruned.err.constData());
    QVERIFY2(pruned.out.startsWith("removed: 1 manifests, 1 objects, 0 patches"), pruned.out.constData());
    QCOMPARE(listFiles(out + QStringLiteral("/manifests")), QStringList{QStringLiteral("linux-2.json")});
    QCOMPARE(listFiles(out + QStringLiteral("/objects")).filter(QStringLiteral("/")).size(), 2);
}

void TestPublish::otherPlatformsAreKept()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString app = dir.filePath(QStringLiteral("app"));
    QVERIFY(writeFile(app + QStringLiteral("/tovrel.exe"), "v5"));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QJsonObject windows{{QStringLiteral("version_code"), 9}, {QStringLiteral("file_name"), QStringLiteral("w.zip")},
                              {QStringLiteral("hash"), QStringLiteral("abc")}, {QStringLiteral("note"), QStringLiteral("kept")}};
    const QJsonObject oldLinux{{QStringLiteral("version_code"), 4},
                               {QStringLiteral("devices_id"), QJsonArray({QStringLiteral("only-this-one")})},
                               {QStringLiteral("file_name"), QStringLiteral("linux-4.zip")}};
    QVERIFY(writeFile(out + QStringLiteral("/update.json"),
                      QJsonDocument(QJsonObject{{QStringLiteral("windows"), windows}, {QStringLiteral("linux"), oldLinux}})
                          .toJson()));
    QVERIFY(writeFile(out + QStringLiteral("/linux-4.zip"), "old package"));

    const Run run = publish({QStringLiteral("--source"), app, QStringLiteral("--version-code"), QStringLiteral("5"),
                             QStringLiteral("--key"), QStringLiteral("linux"), QStringLiteral("--base-url"),
                             QStringLiteral("https://cdn.example/u"), QStringLiteral("--output"), out});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QJsonObject root = readJson(out + QStringLiteral("/update.json"));
    QCOMPARE(root.value(QStringLiteral("windows")).toObject(), windows);
    const QJsonObject linux = root.value(QStringLiteral("linux")).toObject();
    QCOMPARE(linux.value(QStringLiteral("version_code")).toInt(), 5);
    // No device list given: every device may take it, the old restriction is gone.
    QVERIFY(linux.value(QStringLiteral("devices_id")).toArray().isEmpty());
    QCOMPARE(linux.value(QStringLiteral("link")).toString(), QStringLiteral("https://cdn.example/u/linux-5.zip"));
    // Devices still fetching the previous package find it.
    QCOMPARE(TestFiles::read(out + QStringLiteral("/linux-4.zip")), QByteArray("old package"));
}

void TestPublish::zipIsPublishedAsItIs()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString app = dir.filePath(QStringLiteral("app"));
    QVERIFY(writeFile(app + QStringLiteral("/a.txt"), "a"));
    const QString first = dir.filePath(QStringLiteral("first"));
    Run run = publish({QStringLiteral("--source"), app, QStringLiteral("--version-code"), QStringLiteral("3"),
                       QStringLiteral("--key"), QStringLiteral("k"), QStringLiteral("--base-url"),
                       QStringLiteral("http://h"), QStringLiteral("--output"), first});
    QVERIFY2(run.exitCode == 0, run.err.constData());

    const QString zip = first + QStringLiteral("/k-3.zip");
    const QString out = dir.filePath(QStringLiteral("out"));
    run = publish({QStringLiteral("--source"), zip, QStringLiteral("--version-code"), QStringLiteral("3"),
                   QStringLiteral("--key"), QStringLiteral("k"), QStringLiteral("--base-url"),
                   QStringLiteral("http://h"), QStringLiteral("--output"), out});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(TestFiles::read(out + QStringLiteral("/k-3.zip")), TestFiles::read(zip));
    QCOMPARE(readJson(out + QStringLiteral("/update.json")).value(QStringLiteral("k")).toObject()
                 .value(QStringLiteral("hash")).toString(),
             md5(zip));
    QVERIFY(run.out.contains(md5(zip).toLatin1()));
    // A zip may hold only the changed files.
    QVERIFY(!readJson(out + QStringLiteral("/update.json")).value(QStringLiteral("k")).toObject()
                 .contains(QStringLiteral("complete")));
    QVERIFY(run.out.contains("content: overlay\n"));
}

void TestPublish::fileNameIsEncodedInLink()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("app/x")), "x"));
    const QString out = dir.filePath(QStringLiteral("out"));
    const Run run = publish({QStringLiteral("--source"), dir.filePath(QStringLiteral("app")),
                             QStringLiteral("--version-code"), QStringLiteral("7"), QStringLiteral("--key"),
                             QStringLiteral("win"), QStringLiteral("--base-url"), QStringLiteral("http://h/u"),
                             QStringLiteral("--output"), out, QStringLiteral("--file-name"),
                             QStringLiteral("app 7#.zip"), QStringLiteral("--info-name"), QStringLiteral("info.json")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(QFileInfo::exists(out + QStringLiteral("/app 7#.zip")));
    const QJsonObject entry = readJson(out + QStringLiteral("/info.json")).value(QStringLiteral("win")).toObject();
    QCOMPARE(entry.value(QStringLiteral("file_name")).toString(), QStringLiteral("app 7#.zip"));
    QCOMPARE(entry.value(QStringLiteral("link")).toString(), QStringLiteral("http://h/u/app%207%23.zip"));
}

void TestPublish::olderVersionWarns()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("app/x")), "x"));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QStringList common{QStringLiteral("--source"), dir.filePath(QStringLiteral("app")), QStringLiteral("--key"),
                             QStringLiteral("k"), QStringLiteral("--base-url"), QStringLiteral("http://h"),
                             QStringLiteral("--output"), out, QStringLiteral("--version-code")};
    Run run = publish(common + QStringList{QStringLiteral("8")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.err.isEmpty());
    run = publish(common + QStringList{QStringLiteral("6")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.err.contains("warning"));
    QCOMPARE(readJson(out + QStringLiteral("/update.json")).value(QStringLiteral("k")).toObject()
                 .value(QStringLiteral("version_code")).toInt(),
             6);
}

void TestPublish::keygenWritesKeyPair()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("new/keys"));
    Run run = publish({QStringLiteral("keygen"), QStringLiteral("--out"), folder});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QString privatePath = folder + QStringLiteral("/update-signing.pem");
    const QString publicPath = folder + QStringLiteral("/update-signing.pub");

    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(privatePath).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    const QByteArray privatePem = TestFiles::read(privatePath);
    QVERIFY(privatePem.startsWith("-----BEGIN PRIVATE KEY-----\n"));

    const QByteArray publicFile = TestFiles::read(publicPath);
    QVERIFY(publicFile.endsWith('\n'));
    QCOMPARE(publicFile.count('\n'), 1);
    const QByteArray publicKey = publicFile.trimmed();
    QCOMPARE(QByteArray::fromBase64(publicKey, QByteArray::AbortOnBase64DecodingErrors).size(), 32);
    QVERIFY(run.out.contains(publicKey));

    // openssl reads the private key as PKCS#8, and its public half is the one written.
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), privatePath,
                                              QStringLiteral("-pubout"), QStringLiteral("-outform"), QStringLiteral("DER")});
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);
    QCOMPARE(openssl.readAllStandardOutput().right(32).toBase64(), publicKey);

    // A second run never replaces the key that devices already trust.
    run = publish({QStringLiteral("keygen"), QStringLiteral("--out"), folder});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("already exists"), run.err.constData());
    QCOMPARE(TestFiles::read(privatePath), privatePem);
    QCOMPARE(TestFiles::read(publicPath), publicFile);
}

void TestPublish::signedEntryVerifies()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Keys ours = keygen(dir.filePath(QStringLiteral("ours")));
    const Keys other = keygen(dir.filePath(QStringLiteral("other")));
    QVERIFY(!ours.publicKey.isEmpty() && !other.publicKey.isEmpty());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("app/tovrel.exe")), "v4"));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QDateTime expiresAt = QDateTime::currentDateTimeUtc().addDays(30);
    const QString expires = expiresAt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));

    const Run run = publish({QStringLiteral("--source"), dir.filePath(QStringLiteral("app")),
                             QStringLiteral("--version-code"), QStringLiteral("4"), QStringLiteral("--key"),
                             QStringLiteral("linux"), QStringLiteral("--device"), QStringLiteral("kiosk-2"),
                             QStringLiteral("--device"), QStringLiteral("kiosk-1"), QStringLiteral("--base-url"),
                             QStringLiteral("http://h/u"), QStringLiteral("--output"), out,
                             QStringLiteral("--sign-key"), ours.privateKeyPath, QStringLiteral("--expires"), expires,
                             QStringLiteral("--rollout"), QStringLiteral("40"), QStringLiteral("--product"),
                             QStringLiteral("lobby")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(run.err.isEmpty());
    const QJsonObject entry = readJson(out + QStringLiteral("/update.json")).value(QStringLiteral("linux")).toObject();
    const QByteArray package = TestFiles::read(out + QStringLiteral("/linux-4.zip"));
    QCOMPARE(entry.value(QStringLiteral("hash")).toString(), md5(out + QStringLiteral("/linux-4.zip")));
    QCOMPARE(entry.value(QStringLiteral("expires")).toString(), expires);
    QCOMPARE(entry.value(QStringLiteral("rollout")).toInt(), 40);

    UpdateSignature::Result result = UpdateSignature::verify(QStringLiteral("linux"), entry,
                                                             QString::fromLatin1(ours.publicKey),
                                                             QDateTime::currentDateTimeUtc());
    QVERIFY2(result.ok(), qPrintable(result.detail));
    QCOMPARE(result.entry.versionCode, 4);
    QCOMPARE(result.entry.sha256, QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    QCOMPARE(result.entry.size, qint64(package.size()));
    QCOMPARE(result.entry.devices, QStringList({QStringLiteral("kiosk-1"), QStringLiteral("kiosk-2")}));
    QCOMPARE(result.entry.rollout, 40);
    QCOMPARE(result.entry.product, QStringLiteral("lobby"));
    QVERIFY(result.entry.complete);
    // The manifest, through which a device trusts every file object, is signed with the entry.
    QCOMPARE(result.entry.manifestName, QStringLiteral("manifests/linux-4.json"));
    QCOMPARE(result.entry.manifestSha256,
             QCryptographicHash::hash(TestFiles::read(out + QStringLiteral("/manifests/linux-4.json")),
                                      QCryptographicHash::Sha256).toHex());
    QVERIFY(UpdateSignature::canonicalText(result.entry).startsWith("[\"tovrel-update-3\","));
    QCOMPARE(UpdateSignature::verify(QStringLiteral("linux"), entry, QString::fromLatin1(other.publicKey),
                                     QDateTime::currentDateTimeUtc()).check,
             UpdateSignature::NoKeyMatches);
    QCOMPARE(UpdateSignature::verify(QStringLiteral("linux"), entry, QString::fromLatin1(ours.publicKey),
                                     expiresAt.addSecs(1)).check,
             UpdateSignature::Expired);

    // openssl's Ed25519 accepts the signature over the canonical text.
    const QString text = dir.filePath(QStringLiteral("text"));
    const QString signature = dir.filePath(QStringLiteral("signature"));
    QVERIFY(writeFile(text, UpdateSignature::canonicalText(result.entry)));
    QVERIFY(writeFile(signature, QByteArray::fromBase64(entry.value(QStringLiteral("signature")).toString().toLatin1())));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-inkey"),
                                              ours.privateKeyPath, QStringLiteral("-rawin"), QStringLiteral("-in"), text,
                                              QStringLiteral("-sigfile"), signature});
    QVERIFY(openssl.waitForFinished(30000));
    QVERIFY2(openssl.exitCode() == 0, openssl.readAllStandardError().constData());

    // An overlay without a product or objects keeps the first text, which updaters of before still check.
    const Run overlay = publish({QStringLiteral("--source"), dir.filePath(QStringLiteral("app")), QStringLiteral("--version-code"),
                                 QStringLiteral("5"), QStringLiteral("--key"), QStringLiteral("linux"), QStringLiteral("--base-url"),
                                 QStringLiteral("http://h/u"), QStringLiteral("--output"), out, QStringLiteral("--sign-key"),
                                 ours.privateKeyPath, QStringLiteral("--overlay"), QStringLiteral("--no-objects")});
    QVERIFY2(overlay.exitCode == 0, overlay.err.constData());
    result = UpdateSignature::verify(QStringLiteral("linux"), readJson(out + QStringLiteral("/update.json")).value(QStringLiteral("linux")).toObject(),
                                     QString::fromLatin1(ours.publicKey), QDateTime::currentDateTimeUtc());
    QVERIFY2(result.ok() && !result.entry.complete, qPrintable(result.detail));
    QVERIFY(UpdateSignature::canonicalText(result.entry).startsWith("[\"tovrel-update-1\","));

    // An unsigned entry in place of a signed one is written, with a warning.
    const Run unsignedRun = publish({QStringLiteral("--source"), dir.filePath(QStringLiteral("app")),
                                     QStringLiteral("--version-code"), QStringLiteral("6"), QStringLiteral("--key"),
                                     QStringLiteral("linux"), QStringLiteral("--base-url"), QStringLiteral("http://h/u"),
                                     QStringLiteral("--output"), out});
    QVERIFY2(unsignedRun.exitCode == 0, unsignedRun.err.constData());
    QVERIFY2(unsignedRun.err.contains("warning: \"linux\" was signed so far (version 5); this entry is not signed"),
             unsignedRun.err.constData());
    const QJsonObject replaced = readJson(out + QStringLiteral("/update.json")).value(QStringLiteral("linux")).toObject();
    QCOMPARE(replaced.value(QStringLiteral("version_code")).toInt(), 6);
    QVERIFY(!replaced.contains(QStringLiteral("signature")));
}

void TestPublish::badInputChangesNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("existingInfo");
    QTest::addColumn<QByteArray>("message");

    const QByteArray goodInfo = R"({"windows":{"version_code":1}})";
    const QStringList base{QStringLiteral("--key"), QStringLiteral("k"), QStringLiteral("--base-url"),
                           QStringLiteral("http://h/u")};
    // APP and OUT are replaced by the test's folders.
    QTest::newRow("missing source") << (base + QStringList{QStringLiteral("--source"), QStringLiteral("APP/none"),
                                                           QStringLiteral("--version-code"), QStringLiteral("2")})
                                    << goodInfo << QByteArray("source not found");
    QTest::newRow("version zero") << (base + QStringList{QStringLiteral("--source"), QStringLiteral("APP"),
                                                         QStringLiteral("--version-code"), QStringLiteral("0")})
                                  << goodInfo << QByteArray("above 0");
    QTest::newRow("version not a number") << (base + QStringList{QStringLiteral("--source"), QStringLiteral("APP"),
                                                                 QStringLiteral("--version-code"), QStringLiteral("2a")})
                                          << goodInfo << QByteArray("not a whole number");
    QTest::newRow("no key") << QStringList{QStringLiteral("--base-url"), QStringLiteral("http://h"),
                                           QStringLiteral("--source"), QStringLiteral("APP"),
                                           QStringLiteral("--version-code"), QStringLiteral("2")}
                            << goodInfo << QByteArray("--key is required");
    QTest::newRow("ftp url") << QStringList{QStringLiteral("--key"), QStringLiteral("k"), QStringLiteral("--base-url"),
                                            QStringLiteral("ftp://h/u"), QStringLiteral("--source"), QStringLiteral("APP"),
                                            QStringLiteral("--version-code"), QStringLiteral("2")}
                             << goodInfo << QByteArray("http or https");
    QTest::newRow("file name with folder") << (base + QStringList{QStringLiteral("--source"), QStringLiteral("APP"),
                                                                  QStringLiteral("--version-code"), QStringLiteral("2"),
                                                                  QStringLiteral("--file-name"), QStringLiteral("../x.zip")})
                                           << goodInfo << QByteArray("file name");
    QTest::newRow("broken information") << (base + QStringList{QStringLiteral("--source"), QStringLiteral("APP"),
                                                               QStringLiteral("--version-code"), QStringLiteral("2")})
                                        << QByteArray(R"({"windows":{"version_code":1})") << QByteArray("left as it is");
    QTest::newRow("information not an object") << (base + QStringList{QStringLiteral("--source"), QStringLiteral("APP"),
                                                                      QStringLiteral("--version-code"), QStringLiteral("2")})
                                               << QByteArray("[1]") << QByteArray("left as it is");
    QTest::newRow("not a zip") << (base + QStringList{QStringLiteral("--source"), QStringLiteral("APP/x"),
                                                      QStringLiteral("--version-code"), QStringLiteral("2")})
                               << goodInfo << QByteArray("zip");
    // The updater refuses to install such an archive, so every device would fail on it.
    QTest::newRow("zip entry climbs out") << (base + QStringList{QStringLiteral("--source"), QStringLiteral("APP/up.zip"),
                                                                 QStringLiteral("--version-code"), QStringLiteral("2")})
                                          << goodInfo << QByteArray("outside");
    QTest::newRow("zip entry absolute") << (base + QStringList{QStringLiteral("--source"), QStringLiteral("APP/abs.zip"),
                                                               QStringLiteral("--version-code"), QStringLiteral("2")})
                                        << goodInfo << QByteArray("outside");
    const QStringList version2{QStringLiteral("--source"), QStringLiteral("APP"), QStringLiteral("--version-code"),
                               QStringLiteral("2")};
    QTest::newRow("expiry without signing key") << (base + version2 + QStringList{QStringLiteral("--expires"),
                                                                                  QStringLiteral("2099-01-01T00:00:00Z")})
                                                << goodInfo << QByteArray("needs a signing key");
    QTest::newRow("expiry in the past") << (base + version2 + QStringList{QStringLiteral("--expires"),
                                                                          QStringLiteral("2001-01-01T00:00:00Z"),
                                                                          QStringLiteral("--sign-key"), QStringLiteral("APP/x")})
                                        << goodInfo << QByteArray("in the past");
    QTest::newRow("expiry with offset") << (base + version2 + QStringList{QStringLiteral("--expires"),
                                                                          QStringLiteral("2099-01-01T00:00:00+01:00"),
                                                                          QStringLiteral("--sign-key"), QStringLiteral("APP/x")})
                                        << goodInfo << QByteArray("not a UTC time");
    QTest::newRow("rollout 101") << (base + version2 + QStringList{QStringLiteral("--rollout"), QStringLiteral("101")})
                                 << goodInfo << QByteArray("percentage");
    QTest::newRow("signing key not a key") << (base + version2 + QStringList{QStringLiteral("--sign-key"), QStringLiteral("APP/x")})
                                           << goodInfo << QByteArray("not a usable signing key");
    QTest::newRow("signing key missing") << (base + version2 + QStringList{QStringLiteral("--sign-key"),
                                                                           QStringLiteral("APP/none")})
                                         << goodInfo << QByteArray("cannot read signing key");
    QTest::newRow("objects from a zip") << (base + QStringList{QStringLiteral("--source"), QStringLiteral("APP/up.zip"),
                                                               QStringLiteral("--version-code"), QStringLiteral("2"),
                                                               QStringLiteral("--objects")})
                                        << goodInfo << QByteArray("--objects needs an application folder");
    QTest::newRow("output inside source") << (base + QStringList{QStringLiteral("--source"), QStringLiteral("OUT/.."),
                                                                 QStringLiteral("--version-code"), QStringLiteral("2")})
                                          << goodInfo << QByteArray("inside the source");
}

void TestPublish::badInputChangesNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, existingInfo);
    QFETCH(QByteArray, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString app = dir.filePath(QStringLiteral("app"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(writeFile(app + QStringLiteral("/x"), "not a zip"));
    QVERIFY(writeFile(app + QStringLiteral("/up.zip"), zipWithEmptyEntry("../evil")));
    QVERIFY(writeFile(app + QStringLiteral("/abs.zip"), zipWithEmptyEntry("/tmp/evil")));
    QVERIFY(writeFile(out + QStringLiteral("/update.json"), existingInfo));
    for (QString &argument : arguments) {
        argument.replace(QStringLiteral("APP"), app);
        argument.replace(QStringLiteral("OUT"), out);
    }
    arguments << QStringLiteral("--output") << out;

    const Run run = publish(arguments);
    QVERIFY(run.exitCode > 0);
    QVERIFY2(run.err.contains(message), run.err.constData());
    QCOMPARE(listFiles(out), QStringList{QStringLiteral("update.json")});
    QCOMPARE(TestFiles::read(out + QStringLiteral("/update.json")), existingInfo);
}

QTEST_MAIN(TestPublish)
#include "tst_publish.moc"
