#include "updatesignature.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

const QString sha = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");

QJsonObject baseEntry()
{
    return QJsonObject{{QStringLiteral("version_code"), 7},
                       {QStringLiteral("file_name"), QStringLiteral("linux-7.zip")},
                       {QStringLiteral("sha256"), sha},
                       {QStringLiteral("size"), 1234},
                       {QStringLiteral("hash"), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e")},
                       {QStringLiteral("link"), QStringLiteral("http://h/u/linux-7.zip")}};
}

QByteArray canonical(const QString &platformKey, const QJsonObject &object)
{
    UpdateSignature::Entry entry;
    QString detail;
    if (UpdateSignature::readEntry(platformKey, object, &entry, &detail) != UpdateSignature::Valid)
        return "invalid: " + detail.toUtf8();
    return UpdateSignature::canonicalText(entry);
}

struct KeyPair
{
    QByteArray privatePem;
    QByteArray publicKey;
};

KeyPair makeKey()
{
    KeyPair pair;
    QString error;
    if (!UpdateSignature::generateKeyPair(&pair.privatePem, &pair.publicKey, &error))
        qWarning() << "key generation failed:" << error;
    return pair;
}

QJsonObject signedEntry(const QString &platformKey, QJsonObject object, const QByteArray &privatePem)
{
    QString error;
    const QByteArray signature = UpdateSignature::sign(canonical(platformKey, object), privatePem, &error);
    object.insert(QStringLiteral("signature"), QString::fromLatin1(signature.toBase64()));
    return object;
}

const QDateTime now = QDateTime(QDate(2026, 12, 7), QTime(12, 0), Qt::UTC);

}

Q_DECLARE_METATYPE(UpdateSignature::Check)

class TestUpdateSignature : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void canonicalText_data();
    void canonicalText();
    void tamperedEntryRefused_data();
    void tamperedEntryRefused();
    void keyList_data();
    void keyList();
    void signatureEncoding_data();
    void signatureEncoding();
    void expiry_data();
    void expiry();
    void signRefusesOtherKeys();

private:
    KeyPair m_ours;
    KeyPair m_other;
};

void TestUpdateSignature::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    m_ours = makeKey();
    m_other = makeKey();
    QVERIFY(m_ours.privatePem.startsWith("-----BEGIN PRIVATE KEY-----\n"));
    QCOMPARE(QByteArray::fromBase64(m_ours.publicKey).size(), 32);
    QVERIFY(m_ours.publicKey != m_other.publicKey);
    QByteArray derived;
    QString error;
    QVERIFY(UpdateSignature::publicKeyOf(m_ours.privatePem, &derived, &error));
    QCOMPARE(derived, m_ours.publicKey);
}

void TestUpdateSignature::canonicalText_data()
{
    QTest::addColumn<QString>("platformKey");
    QTest::addColumn<QJsonObject>("entry");
    QTest::addColumn<QByteArray>("text");

    const QByteArray shaText = sha.toLatin1();
    QTest::newRow("optional members absent") << QStringLiteral("linux") << baseEntry()
        << "[\"tovrel-update-1\",\"linux\",7,\"linux-7.zip\",\"" + shaText + "\",1234,\"\",100,[]]";

    QJsonObject full = baseEntry();
    full.insert(QStringLiteral("size"), 5000000000.0);
    full.insert(QStringLiteral("expires"), QStringLiteral("2027-01-31T12:00:00Z"));
    full.insert(QStringLiteral("rollout"), 25);
    // U+FF01 comes after U+1F600 in UTF-16 but before it in UTF-8.
    full.insert(QStringLiteral("devices_id"), QJsonArray{QStringLiteral("\U0001F600"), QStringLiteral("\uFF01"),
                                                         QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("a"),
                                                         QStringLiteral("b")});
    QTest::newRow("all members, devices by UTF-8 bytes") << QStringLiteral("linux") << full
        << "[\"tovrel-update-1\",\"linux\",7,\"linux-7.zip\",\"" + shaText
            + "\",5000000000,\"2027-01-31T12:00:00Z\",25,[\"B\",\"a\",\"b\",\"b\",\"\xEF\xBC\x81\",\"\xF0\x9F\x98\x80\"]]";

    QJsonObject escaped = baseEntry();
    escaped.insert(QStringLiteral("file_name"), QStringLiteral("a\"bc\n\u0001\u00e4\u007f.zip"));
    escaped.insert(QStringLiteral("devices_id"), QJsonArray{QStringLiteral("x\",\"y\\c/")});
    QTest::newRow("escaping") << QStringLiteral("k\"") << escaped
        << "[\"tovrel-update-1\",\"k\\\"\",7,\"a\\\"bc\\u000a\\u0001\xC3\xA4\x7F.zip\",\"" + shaText
            + "\",1234,\"\",100,[\"x\\\",\\\"y\\\\c/\"]]";

    QJsonObject explicitDefaults = baseEntry();
    explicitDefaults.insert(QStringLiteral("expires"), QString());
    explicitDefaults.insert(QStringLiteral("rollout"), 100);
    explicitDefaults.insert(QStringLiteral("devices_id"), QJsonArray());
    explicitDefaults.insert(QStringLiteral("product"), QString());
    explicitDefaults.insert(QStringLiteral("complete"), false);
    QTest::newRow("written defaults equal absent ones") << QStringLiteral("linux") << explicitDefaults
        << "[\"tovrel-update-1\",\"linux\",7,\"linux-7.zip\",\"" + shaText + "\",1234,\"\",100,[]]";

    QJsonObject product = baseEntry();
    product.insert(QStringLiteral("product"), QStringLiteral("kiosk\""));
    QTest::newRow("product: second layout") << QStringLiteral("linux") << product
        << "[\"tovrel-update-2\",\"linux\",7,\"linux-7.zip\",\"" + shaText + "\",1234,\"\",100,[],\"kiosk\\\"\",false]";
    QJsonObject complete = baseEntry();
    complete.insert(QStringLiteral("complete"), true);
    QTest::newRow("complete: second layout") << QStringLiteral("linux") << complete
        << "[\"tovrel-update-2\",\"linux\",7,\"linux-7.zip\",\"" + shaText + "\",1234,\"\",100,[],\"\",true]";
    QJsonObject manifest = baseEntry();
    manifest.insert(QStringLiteral("manifest"), QJsonObject{{QStringLiteral("name"), QStringLiteral("manifests/linux-7.json")},
                                                            {QStringLiteral("size"), 4096},
                                                            {QStringLiteral("sha256"), sha}});
    QTest::newRow("manifest: third layout") << QStringLiteral("linux") << manifest
        << "[\"tovrel-update-3\",\"linux\",7,\"linux-7.zip\",\"" + shaText
            + "\",1234,\"\",100,[],\"\",false,\"manifests/linux-7.json\",4096,\"" + shaText + "\"]";
}

void TestUpdateSignature::canonicalText()
{
    QFETCH(QString, platformKey);
    QFETCH(QJsonObject, entry);
    QFETCH(QByteArray, text);
    QCOMPARE(canonical(platformKey, entry), text);

    // Any JSON reader gets back exactly the values: no value can run into its neighbour.
    const QJsonArray parsed = QJsonDocument::fromJson(text).array();
    const bool third = parsed.at(0).toString() == QLatin1String(UpdateSignature::FormatTag3);
    const bool second = third || parsed.at(0).toString() == QLatin1String(UpdateSignature::FormatTag2);
    QCOMPARE(parsed.size(), third ? 14 : second ? 11 : 9);
    QCOMPARE(parsed.at(11).toString(),
             entry.value(QStringLiteral("manifest")).toObject().value(QStringLiteral("name")).toString());
    QCOMPARE(parsed.at(9).toString(), second ? entry.value(QStringLiteral("product")).toString() : QString());
    QCOMPARE(parsed.at(1).toString(), platformKey);
    QCOMPARE(parsed.at(3).toString(), entry.value(QStringLiteral("file_name")).toString());
    QCOMPARE(parsed.at(5).toDouble(), entry.value(QStringLiteral("size")).toDouble());
    QStringList devices;
    for (const QJsonValue &device : entry.value(QStringLiteral("devices_id")).toArray())
        devices.append(device.toString());
    QCOMPARE(parsed.at(8).toArray().size(), devices.size());
}

void TestUpdateSignature::tamperedEntryRefused_data()
{
    QTest::addColumn<QString>("platformKey");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<UpdateSignature::Check>("check");

    const QString linux = QStringLiteral("linux");
    const UpdateSignature::Check refused = UpdateSignature::NoKeyMatches;
    QTest::newRow("version_code") << linux << "version_code" << QJsonValue(8) << refused;
    QTest::newRow("file_name") << linux << "file_name" << QJsonValue(QStringLiteral("other.zip")) << refused;
    QTest::newRow("sha256") << linux << "sha256" << QJsonValue(QString(sha).replace(0, 1, QLatin1Char('0'))) << refused;
    QTest::newRow("size") << linux << "size" << QJsonValue(1235) << refused;
    QTest::newRow("expires added") << linux << "expires" << QJsonValue(QStringLiteral("2099-01-01T00:00:00Z")) << refused;
    QTest::newRow("rollout changed") << linux << "rollout" << QJsonValue(50) << refused;
    QTest::newRow("device added") << linux << "devices_id"
                                  << QJsonValue(QJsonArray{QStringLiteral("k1"), QStringLiteral("k2"), QStringLiteral("k3")})
                                  << refused;
    QTest::newRow("devices removed") << linux << "devices_id" << QJsonValue(QJsonArray()) << refused;
    QTest::newRow("product added") << linux << "product" << QJsonValue(QStringLiteral("other")) << refused;
    QTest::newRow("complete added") << linux << "complete" << QJsonValue(true) << refused;
    QTest::newRow("manifest added") << linux << "manifest"
                                    << QJsonValue(QJsonObject{{QStringLiteral("name"), QStringLiteral("manifests/x.json")},
                                                              {QStringLiteral("size"), 10}, {QStringLiteral("sha256"), sha}})
                                    << refused;
    QTest::newRow("devices reordered") << linux << "devices_id"
                                       << QJsonValue(QJsonArray{QStringLiteral("k2"), QStringLiteral("k1")})
                                       << UpdateSignature::Valid;
    QTest::newRow("other platform") << QStringLiteral("windows") << QString() << QJsonValue() << refused;
    // Mirrors may serve the package elsewhere; the MD5 is checked on its own.
    QTest::newRow("link") << linux << "link" << QJsonValue(QStringLiteral("http://mirror/x.zip")) << UpdateSignature::Valid;
    QTest::newRow("hash") << linux << "hash" << QJsonValue(QStringLiteral("00")) << UpdateSignature::Valid;
}

void TestUpdateSignature::tamperedEntryRefused()
{
    QFETCH(QString, platformKey);
    QFETCH(QString, member);
    QFETCH(QJsonValue, value);
    QFETCH(UpdateSignature::Check, check);
    QJsonObject original = baseEntry();
    original.insert(QStringLiteral("devices_id"), QJsonArray{QStringLiteral("k1"), QStringLiteral("k2")});
    QJsonObject object = signedEntry(QStringLiteral("linux"), original, m_ours.privatePem);
    QVERIFY(UpdateSignature::verify(QStringLiteral("linux"), object, QString::fromLatin1(m_ours.publicKey), now).ok());
    if (!member.isEmpty())
        object.insert(member, value);
    const UpdateSignature::Result result =
        UpdateSignature::verify(platformKey, object, QString::fromLatin1(m_ours.publicKey), now);
    QCOMPARE(result.check, check);
}

void TestUpdateSignature::keyList_data()
{
    QTest::addColumn<QString>("keys"); // OURS and OTHER stand for the test's public keys
    QTest::addColumn<UpdateSignature::Check>("check");
    // Which key signed, of how many (the updater logs "signature ok, key N of M").
    QTest::addColumn<int>("keyIndex");
    QTest::addColumn<int>("keyCount");
    QTest::newRow("ours") << "OURS" << UpdateSignature::Valid << 1 << 1;
    QTest::newRow("old and new") << "OTHER,OURS" << UpdateSignature::Valid << 2 << 2;
    QTest::newRow("new and old, blanks, empty items") << " OURS , ,OTHER, " << UpdateSignature::Valid << 1 << 2;
    QTest::newRow("not ours") << "OTHER" << UpdateSignature::NoKeyMatches << 0 << 1;
    QTest::newRow("a broken key") << "OURS,notakey" << UpdateSignature::BadPublicKey << 0 << 0;
    QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'k').toBase64()) << UpdateSignature::BadPublicKey
                              << 0 << 0;
    QTest::newRow("only commas") << " , " << UpdateSignature::BadPublicKey << 0 << 0;
}

void TestUpdateSignature::keyList()
{
    QFETCH(QString, keys);
    QFETCH(UpdateSignature::Check, check);
    QFETCH(int, keyIndex);
    QFETCH(int, keyCount);
    keys.replace(QStringLiteral("OURS"), QString::fromLatin1(m_ours.publicKey));
    keys.replace(QStringLiteral("OTHER"), QString::fromLatin1(m_other.publicKey));
    const QJsonObject object = signedEntry(QStringLiteral("linux"), baseEntry(), m_ours.privatePem);
    const UpdateSignature::Result result = UpdateSignature::verify(QStringLiteral("linux"), object, keys, now);
    QCOMPARE(result.check, check);
    QCOMPARE(result.keyIndex, keyIndex);
    QCOMPARE(result.keyCount, keyCount);
}

void TestUpdateSignature::signatureEncoding_data()
{
    QTest::addColumn<QJsonValue>("signature");
    QTest::addColumn<UpdateSignature::Check>("check");
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << UpdateSignature::NoSignature;
    QTest::newRow("null") << QJsonValue() << UpdateSignature::NoSignature;
    QTest::newRow("number") << QJsonValue(5) << UpdateSignature::BadSignatureEncoding;
    QTest::newRow("not base64") << QJsonValue(QStringLiteral("!!not base64!!")) << UpdateSignature::BadSignatureEncoding;
    QTest::newRow("63 bytes") << QJsonValue(QString::fromLatin1(QByteArray(63, 's').toBase64()))
                              << UpdateSignature::BadSignatureEncoding;
    QTest::newRow("64 other bytes") << QJsonValue(QString::fromLatin1(QByteArray(64, 's').toBase64()))
                                    << UpdateSignature::NoKeyMatches;
}

void TestUpdateSignature::signatureEncoding()
{
    QFETCH(QJsonValue, signature);
    QFETCH(UpdateSignature::Check, check);
    QJsonObject object = baseEntry();
    if (!signature.isUndefined())
        object.insert(QStringLiteral("signature"), signature);
    const UpdateSignature::Result result =
        UpdateSignature::verify(QStringLiteral("linux"), object, QString::fromLatin1(m_ours.publicKey), now);
    QCOMPARE(result.check, check);
    QVERIFY(!result.detail.isEmpty());
}

void TestUpdateSignature::expiry_data()
{
    QTest::addColumn<QString>("expires");
    QTest::addColumn<bool>("forged");
    QTest::addColumn<UpdateSignature::Check>("check");
    QTest::newRow("later") << "2026-12-07T12:00:01Z" << false << UpdateSignature::Valid;
    QTest::newRow("at that moment") << "2026-12-07T12:00:00Z" << false << UpdateSignature::Expired;
    QTest::newRow("past") << "2026-12-06T12:00:00Z" << false << UpdateSignature::Expired;
    // What a stranger writes is not believed, not even that it is old.
    QTest::newRow("past, forged") << "2026-12-06T12:00:00Z" << true << UpdateSignature::NoKeyMatches;
}

void TestUpdateSignature::expiry()
{
    QFETCH(QString, expires);
    QFETCH(bool, forged);
    QFETCH(UpdateSignature::Check, check);
    QJsonObject object = baseEntry();
    object.insert(QStringLiteral("expires"), expires);
    object = signedEntry(QStringLiteral("linux"), object, forged ? m_other.privatePem : m_ours.privatePem);
    const UpdateSignature::Result result =
        UpdateSignature::verify(QStringLiteral("linux"), object, QString::fromLatin1(m_ours.publicKey), now);
    QCOMPARE(result.check, check);
    if (check == UpdateSignature::Expired)
        QVERIFY2(result.detail.contains(expires), qPrintable(result.detail));
}

void TestUpdateSignature::signRefusesOtherKeys()
{
    QString error;
    QVERIFY(UpdateSignature::sign("text", m_ours.publicKey, &error).isEmpty());
    QVERIFY(!error.isEmpty());
    // Half of a valid PEM file is not a key either.
    error.clear();
    QVERIFY(UpdateSignature::sign("text", m_ours.privatePem.left(40), &error).isEmpty());
    QVERIFY(!error.isEmpty());
}

QTEST_MAIN(TestUpdateSignature)
#include "tst_updatesignature.moc"
