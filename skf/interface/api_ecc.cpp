// SM2: key pairs, signatures, encryption and key agreement.
#include <cstring>

#include "skf/interface/api.h"
#include "skf/interface/common.h"

namespace ukeylink::api {

namespace {

// Upper bound on an SM2 cipher length. It checks token answers and caller blobs, and caps the
// plaintext accepted by ExtECCEncrypt.
constexpr std::size_t kMaxEccCipher = 1024;

// Prefix for most container commands: the application id as put_app writes it, then the container
// id as 16 bits.
void put_app_con(Bytes& b, const Found& f) {
    put_app(b, f.app->id);
    put16(b, f.con->id);
}

// The SM2 ciphertext in token form: bit length, 04, X, Y, HASH, cipher length, cipher.
ULONG parse_token_cipher(const Bytes& a, std::size_t room, PECCCIPHERBLOB out) {
    // 105 bytes: bit length (4), 0x04 (1), X (32), Y (32), HASH (32), cipher length (4). So the
    // cipher length sits at offset 101 and the cipher starts at 105.
    constexpr std::size_t kHead = 4 + 1 + 32 + 32 + 32 + 4;
    if (a.size() < kHead) return SAR_FAIL;
    const uint32_t len = get32(a.data() + kHead - 4);
    if (len > kMaxEccCipher || a.size() < kHead + len) return SAR_FAIL;
    // The room check comes after the answer is validated. A malformed answer gives SAR_FAIL, and
    // only a well-formed but too long cipher gives SAR_BUFFER_TOO_SMALL.
    if (len > room) return SAR_BUFFER_TOO_SMALL;
    // Clears the fixed part of the blob. After this only the low halves of the coordinates, HASH,
    // CipherLen and the cipher bytes are written.
    std::memset(out, 0, sizeof(ECCCIPHERBLOB) - 1);
    // The blob's coordinates are 64-byte fields. The 32-byte token values go right-aligned into
    // bytes 32..63, so the upper halves stay zero.
    std::memcpy(out->XCoordinate + 32, a.data() + 5, 32);
    std::memcpy(out->YCoordinate + 32, a.data() + 37, 32);
    std::memcpy(out->HASH, a.data() + 69, 32);
    out->CipherLen = len;
    std::memcpy(out->Cipher, a.data() + kHead, len);
    return SAR_OK;
}

// Writes the inverse of parse_token_cipher, 105 + CipherLen bytes. CipherLen is taken as given;
// ImportECCKeyPair and ECCDecrypt bound it by kMaxEccCipher before calling.
void put_token_cipher(Bytes& b, const ECCCIPHERBLOB& c) {
    put32(b, 256);
    b.push_back(0x04);
    b.insert(b.end(), c.XCoordinate + 32, c.XCoordinate + 64);
    b.insert(b.end(), c.YCoordinate + 32, c.YCoordinate + 64);
    b.insert(b.end(), c.HASH, c.HASH + 32);
    put32(b, c.CipherLen);
    b.insert(b.end(), c.Cipher, c.Cipher + c.CipherLen);
}

// Makes a key object owned by the container's key list and hands out its raw address as the
// handle. That handle points at the object for as long as the list holds it. The block size comes
// from the algorithm code, and the command data limit is copied from the device.
ULONG new_key(const Found& f, uint16_t key_id, uint32_t token_code, HANDLE* out) {
    auto key = std::make_unique<gm_sc_key>();
    key->key_id = key_id;
    key->algorithm = token_code;
    key->container_id = f.con->id;
    key->application_id = f.app->id;
    key->block = block_size_of(token_code);
    key->max_command_data = f.device->max_command_data;
    *out = key.get();
    f.con->keys.push_back(std::move(key));
    return SAR_OK;
}

}  // namespace

// ulAlgId is only checked. Both SM2 ids send the same command with a 256-bit length. The answer
// must be exactly X and Y (64 bytes).
ULONG GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    if (!hContainer || !pBlob) return SAR_INVALIDPARAMERR;
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!f.app->logged_in) return UKEY_ERR_NOT_VERIFIED;
    if (ulAlgId != SGD_SM2_1 && ulAlgId != SGD_SM2_2) return SAR_INVALIDPARAMERR;
    Bytes data, answer;
    put_app_con(data, f);
    put32(data, 256);
    if (ULONG rv = command(f.device, Cmd::GenECCKeyPair, data, &answer)) return rv;
    if (answer.size() != 64) return SAR_FAIL;
    // Pads the answer into the 68-byte token layout that get_pub reads, with its four leading
    // bytes left zero.
    uint8_t token_pub[68] = {};
    std::memcpy(token_pub + 4, answer.data(), 64);
    get_pub(token_pub, pBlob);
    return SAR_OK;
}

// The command runs even when pbBlob is null. Answers of up to 128 bytes are read as ECC: a 4-byte
// header, then X and Y of equal length. Longer answers are read as RSA: bit length, modulus,
// 4-byte exponent.
ULONG ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!pulBlobLen) return SAR_INVALIDPARAMERR;
    Bytes data, a;
    put_app_con(data, f);
    CommandArgs args;
    args.p1 = bSignFlag ? 1 : 0;
    if (ULONG rv = command(f.device, Cmd::ExportPublicKey, data, &a, args)) return rv;
    if (a.size() < 4) return SAR_FAIL;
    if (a.size() <= 128) {
        // Odd lengths are rejected. A 67-byte answer gives coord 31, and 4 + 62 = 66 does not
        // match. A 68-byte answer gives 32-byte coordinates placed at offset 32.
        const std::size_t coord = (a.size() - 4) / 2;
        if (coord == 0 || coord > 64 || a.size() != 4 + 2 * coord) return SAR_FAIL;
        ECCPUBLICKEYBLOB blob{};
        blob.BitLen = 256;
        std::memcpy(blob.XCoordinate + 64 - coord, a.data() + 4, coord);
        std::memcpy(blob.YCoordinate + 64 - coord, a.data() + 4 + coord, coord);
        return deliver(reinterpret_cast<const uint8_t*>(&blob), sizeof blob, pbBlob, pulBlobLen);
    }
    const uint32_t bits = get32(a.data());
    const std::size_t mod = bits / 8;
    // The bit length must be a whole number of bytes, at most 2048 bits. For example, 2048 bits
    // gives mod 256, so at least 264 bytes are needed.
    if (bits == 0 || bits % 8 || mod > 256 || a.size() < 4 + mod + 4) return SAR_FAIL;
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = bits;
    // The modulus is right-aligned in its 256-byte field. The exponent's four bytes are copied as
    // stored.
    std::memcpy(blob.Modulus + 256 - mod, a.data() + 4, mod);
    std::memcpy(blob.PublicExponent, a.data() + 4 + mod, 4);
    return deliver(reinterpret_cast<const uint8_t*>(&blob), sizeof blob, pbBlob, pulBlobLen);
}

// Only a 32-byte digest is accepted. The 68-byte answer skips 4 leading bytes, then r (offset 4)
// and s (offset 36) go into the low halves of the signature fields.
ULONG ECCSignData(HCONTAINER hContainer, BYTE* pbDigest, ULONG ulDigestLen, PECCSIGNATUREBLOB pSignature) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!pbDigest || !pSignature) return SAR_INVALIDPARAMERR;
    if (ulDigestLen != 32) return SAR_MODULUSLENERR;
    Bytes data, a;
    put_app_con(data, f);
    data.insert(data.end(), pbDigest, pbDigest + 32);
    if (ULONG rv = command(f.device, Cmd::ECCSignData, data, &a)) return rv;
    if (a.size() != 68) return SAR_FAIL;
    std::memset(pSignature, 0, sizeof *pSignature);
    std::memcpy(pSignature->r + 32, a.data() + 4, 32);
    std::memcpy(pSignature->s + 32, a.data() + 36, 32);
    return SAR_OK;
}

// Sends the key, the 32-bit data length, the data, then the low 32 bytes of r and s. The data may
// be at most the device's command data limit. The result is the command's SAR code as it stands.
ULONG ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                PECCSIGNATUREBLOB pSignature) {
    device_handle* dev = find_device(hDev);
    if (!dev || !pECCPubKeyBlob || !pbData || !pSignature || ulDataLen == 0) return SAR_INVALIDPARAMERR;
    if (ulDataLen > static_cast<ULONG>(dev->max_command_data)) return SAR_INDATALENERR;
    Bytes data;
    put_pub(data, *pECCPubKeyBlob);
    put32(data, ulDataLen);
    data.insert(data.end(), pbData, pbData + ulDataLen);
    data.insert(data.end(), pSignature->r + 32, pSignature->r + 64);
    data.insert(data.end(), pSignature->s + 32, pSignature->s + 64);
    return command(dev, Cmd::ECCVerify, data);
}

// Same path as ECCVerify.
ULONG ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                   PECCSIGNATUREBLOB pSignature) {
    return ECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

// The whole blob is zeroed before the command, so a failed call leaves it blank. The request is
// wiped because it holds the plaintext.
ULONG ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,
                    PECCCIPHERBLOB pCipherText) {
    device_handle* dev = find_device(hDev);
    if (!dev || !pECCPubKeyBlob || !pbPlainText || !pCipherText || ulPlainTextLen == 0) return SAR_INVALIDPARAMERR;
    if (ulPlainTextLen > kMaxEccCipher) return SAR_INDATALENERR;
    std::memset(pCipherText, 0, sizeof(ECCCIPHERBLOB));
    Bytes data, a;
    put_pub(data, *pECCPubKeyBlob);
    put32(data, ulPlainTextLen);
    data.insert(data.end(), pbPlainText, pbPlainText + ulPlainTextLen);
    const ULONG rv = command(dev, Cmd::ExECCEncrypt, data, &a);
    Wipe(data.data(), data.size());
    if (rv) return rv;
    // The caller sized the blob for ulPlainTextLen cipher bytes: never write past that.
    return parse_token_cipher(a, ulPlainTextLen, pCipherText);
}

// A null ID is accepted only with a zero length, and each ID is at most 128 bytes. The sponsor's
// ID goes before the caller's own.
ULONG GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                         ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                         ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                         BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!pSponsorECCPubKeyBlob || !pSponsorTempECCPubKeyBlob || !pTempECCPubKeyBlob || !phKeyHandle ||
        (ulIDLen && !pbID) || (ulSponsorIDLen && !pbSponsorID) || ulIDLen > 128 || ulSponsorIDLen > 128)
        return SAR_INVALIDPARAMERR;
    const uint32_t code = translate_algorithm(ulAlgId).token_code;
    Bytes data, a;
    put_app_con(data, f);
    put32(data, code);
    put_pub(data, *pSponsorECCPubKeyBlob);
    put_pub(data, *pSponsorTempECCPubKeyBlob);
    put32(data, ulSponsorIDLen);
    if (ulSponsorIDLen) data.insert(data.end(), pbSponsorID, pbSponsorID + ulSponsorIDLen);
    put32(data, ulIDLen);
    if (ulIDLen) data.insert(data.end(), pbID, pbID + ulIDLen);
    if (ULONG rv = command(f.device, Cmd::GenerateAgreementDataAndKeyWithECC, data, &a)) return rv;
    // A 72-byte answer: the temporary public key in the 68-byte token form, then a 32-bit key
    // reference of which only the low 16 bits are kept.
    if (a.size() != 72) return SAR_FAIL;
    get_pub(a.data(), pTempECCPubKeyBlob);
    return new_key(f, static_cast<uint16_t>(get32(a.data() + 68) & 0xFFFF), code, phKeyHandle);
}

ULONG GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                   BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle) {
    (void)hContainer, (void)ulAlgId, (void)pTempECCPubKeyBlob, (void)pbID, (void)ulIDLen, (void)phAgreementHandle;
    // The agreement reference the token answers with has no fixed layout; the sponsor side is not
    // offered until it has one.
    return SAR_NOTSUPPORTYETERR;
}

// Returns SAR_NOTSUPPORTYETERR without looking at any argument.
ULONG GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                         ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle) {
    (void)hAgreementHandle, (void)pECCPubKeyBlob, (void)pTempECCPubKeyBlob, (void)pbID, (void)ulIDLen,
        (void)phKeyHandle;
    return SAR_NOTSUPPORTYETERR;
}

// The handle is checked first, then the blob and its cipher length, then login. The request
// carries the encrypted private key (64 bytes) and is wiped after sending.
ULONG ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!pEnvelopedKeyBlob || pEnvelopedKeyBlob->ECCCipherBlob.CipherLen > kMaxEccCipher) return SAR_INVALIDPARAMERR;
    if (!f.app->logged_in) return UKEY_ERR_NOT_VERIFIED;
    const ENVELOPEDKEYBLOB& e = *pEnvelopedKeyBlob;
    Bytes data;
    put_app_con(data, f);
    put32(data, e.Version);
    put32(data, translate_algorithm(e.ulSymmAlgID).token_code);
    put32(data, e.ulBits);
    data.insert(data.end(), e.cbEncryptedPriKey, e.cbEncryptedPriKey + 64);
    put_pub(data, e.PubKey);
    put_token_cipher(data, e.ECCCipherBlob);
    const ULONG rv = command(f.device, Cmd::ImportECCKeyPair, data);
    Wipe(data.data(), data.size());
    return rv;
}

ULONG ImportExtECCKeyPair(HCONTAINER hContainer, BOOL bSignFlag, ECCPUBLICKEYBLOB* pPubKey, ECCPRIVATEKEYBLOB* pPriKey) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!pPubKey || !pPriKey) return SAR_INVALIDPARAMERR;
    if (!f.app->logged_in) return UKEY_ERR_NOT_VERIFIED;
    Bytes data;
    put_app_con(data, f);
    // The 196-byte key pair: bit length, X (64), Y (64), d (64).
    put32(data, 256);
    // Unlike the other commands here, the full 64-byte fields are sent, upper halves included.
    data.insert(data.end(), pPubKey->XCoordinate, pPubKey->XCoordinate + 64);
    data.insert(data.end(), pPubKey->YCoordinate, pPubKey->YCoordinate + 64);
    data.insert(data.end(), pPriKey->PrivateKey, pPriKey->PrivateKey + 64);
    CommandArgs args;
    args.p1 = bSignFlag ? 1 : 0;
    const ULONG rv = command(f.device, Cmd::ImportExtECCKeyPair, data, nullptr, args);
    Wipe(data.data(), data.size());
    return rv;
}

ULONG ECCDecrypt(HCONTAINER hContainer, BOOL bSignFlag, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                 ULONG* pulPlainTextLen) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!pCipherText || !pulPlainTextLen || pCipherText->CipherLen == 0 || pCipherText->CipherLen > kMaxEccCipher)
        return SAR_INVALIDPARAMERR;
    // A size query does not run the command. It answers CipherLen, which is the SM2 plaintext
    // length.
    if (!pbPlainText) {
        *pulPlainTextLen = pCipherText->CipherLen;
        return SAR_OK;
    }
    Bytes cipher, data, a;
    put_token_cipher(cipher, *pCipherText);
    put_app_con(data, f);
    // The token-form cipher is sent behind its own 32-bit length. For example, a 16-byte cipher
    // makes 121 bytes.
    put32(data, static_cast<uint32_t>(cipher.size()));
    data.insert(data.end(), cipher.begin(), cipher.end());
    CommandArgs args;
    args.p1 = bSignFlag ? 1 : 0;
    if (ULONG rv = command(f.device, Cmd::ECCPriDecrypt, data, &a, args)) return rv;
    const ULONG rv = deliver(a.data(), a.size(), pbPlainText, pulPlainTextLen);
    // The plaintext answer is wiped once it has been copied out.
    Wipe(a.data(), a.size());
    return rv;
}

// Same path as ECCDecrypt.
ULONG ECCPrvKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                       ULONG* pulPlainTextLen) {
    return ECCDecrypt(hContainer, bSignFlag, pCipherText, pbPlainText, pulPlainTextLen);
}

ULONG PrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    // The input is an ECCCIPHERBLOB; RSA containers are not served yet.
    if (!pbInput || ulInputLen < sizeof(ECCCIPHERBLOB) - 1) return SAR_INVALIDPARAMERR;
    auto* blob = reinterpret_cast<PECCCIPHERBLOB>(pbInput);
    // The full size is the fixed part plus CipherLen. It is checked before decrypting, which
    // always uses the encryption key (FALSE).
    if (ulInputLen < sizeof(ECCCIPHERBLOB) - 1 + blob->CipherLen) return SAR_INVALIDPARAMERR;
    return ECCDecrypt(hContainer, FALSE, blob, pbOutput, pulOutputLen);
}

ULONG ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                          HANDLE* phSessionKey) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!pPubKey || !pData || !phSessionKey) return SAR_INVALIDPARAMERR;
    const uint32_t code = translate_algorithm(ulAlgId).token_code;
    Bytes data, a;
    put_app_con(data, f);
    put_pub(data, *pPubKey);
    put32(data, code);
    if (ULONG rv = command(f.device, Cmd::ECCExportSessionKey, data, &a)) return rv;
    // Read here as the key reference (2 bytes) followed by the ciphertext in token form.
    if (a.size() < 2) return SAR_FAIL;
    const Bytes cipher(a.begin() + 2, a.end());
    // At most 64 cipher bytes are written, so a longer wrapped key gives SAR_BUFFER_TOO_SMALL. The
    // cipher is parsed before new_key, so a failure creates no key object.
    if (ULONG rv = parse_token_cipher(cipher, 64, pData)) return rv;
    return new_key(f, static_cast<uint16_t>(get16(a.data())), code, phSessionKey);
}

// Wraps an existing session key under pPubKey. The key is named by its 16-bit reference, and the
// same 64-byte cipher limit applies.
ULONG ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData) {
    const Found f = find_key(hSessionKey);
    if (!f.key || !f.con) return SAR_INVALIDHANDLEERR;
    if (!pPubKey || !pData) return SAR_INVALIDPARAMERR;
    Bytes data, a;
    put_app_con(data, f);
    put16(data, f.key->key_id);
    put_pub(data, *pPubKey);
    if (ULONG rv = command(f.device, Cmd::ECCExportSessionKeyEx, data, &a)) return rv;
    return parse_token_cipher(a, 64, pData);
}

ULONG ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                    ULONG* pulPlainTextLen) {
    (void)hDev, (void)pECCPriKeyBlob, (void)pCipherText, (void)pbPlainText, (void)pulPlainTextLen;
    // The token's RAM-key operation has no fixed data layout yet.
    return SAR_NOTSUPPORTYETERR;
}

// Returns SAR_NOTSUPPORTYETERR for any input.
ULONG ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                 PECCSIGNATUREBLOB pSignature) {
    (void)hDev, (void)pECCPriKeyBlob, (void)pbData, (void)ulDataLen, (void)pSignature;
    return SAR_NOTSUPPORTYETERR;
}

}  // namespace ukeylink::api
