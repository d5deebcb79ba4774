// The implementation behind each exported SKF function, same name without the prefix and same
// parameters. Called with the library lock held, except LockDev, UnlockDev, WaitForDevEvent and
// CancelWaitForDevEvent, which manage it themselves.
#pragma once

#include "skf/interface/skf.h"

namespace ukeylink::api {

ULONG WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
ULONG CancelWaitForDevEvent();
ULONG EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
ULONG ConnectDev(LPSTR szName, DEVHANDLE* phDev);
ULONG DisConnectDev(DEVHANDLE hDev);
ULONG GetDevState(LPSTR szDevName, ULONG* pulDevState);
ULONG SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
ULONG LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG UnlockDev(DEVHANDLE hDev);
ULONG Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen);
ULONG ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
ULONG DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
// Verifies the old PIN under one fresh challenge, then sends the old and new PIN under a second
// challenge. A failed verification stops the call before the change is sent, and *pulRetryCount
// holds what the last step that ran reported.
ULONG ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount);
// Accepts PIN types 0 and 1 only. The token answers three bytes, read as maximum tries, remaining
// tries and a default-PIN flag. pbDefaultPin may be null; the two count pointers may not.
ULONG GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
// A type above 1 is refused before anything is sent. Success marks the application handle logged
// in, which CreateContainer and DeleteContainer require.
ULONG VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
// Sends the admin PIN and the new user PIN under one challenge, with no PIN type in P2.
ULONG UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount);
// Accepts 1 to 1024 bytes, sent unchanged after the application id and without a challenge. The
// retry count is read from the result, as for the other PIN calls.
ULONG RemoteUnblockPIN(HAPPLICATION hApplication, BYTE* pbData, ULONG ulDataLen, ULONG* pulRetryCount);
// On success the handle is no longer logged in, so creating and deleting containers are refused
// until the next successful VerifyPIN.
ULONG ClearSecureState(HAPPLICATION hApplication);
// Builds the 80-byte application record, creates the application and then opens it, so the
// returned handle is a new open. If the open fails after a successful create, the open's error is
// returned and the application stays on the token.
ULONG CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION* phApplication);
// Opens the named application first to learn its id, then sends the id followed by the record. If
// the update fails, the handle just opened is dropped and *phApplication is left untouched.
ULONG UpdateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION* phApplication);
// Collects the names with the enumerate helper and passes them through deliver to the caller's
// buffer and size.
ULONG EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
// Needs the device handle's authenticated flag, which is checked after the parameters, so an
// unauthenticated handle gives SAR_INVALIDHANDLEERR. On success every cached handle of that name
// is dropped.
ULONG DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
// Each call adds a new handle to the device, even when the same application is already open.
ULONG OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
// The handle is removed only after the token accepts the close. After a failed close it stays in
// the device's list.
ULONG CloseApplication(HAPPLICATION hApplication);
// The application id travels in P1 and P2 rather than in the data.
ULONG CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights);
ULONG DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
ULONG GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
// Offset plus size must stay within 0x10000. Reads of at least the device's maximum command data
// go in chunks, and *pulOutLen ends at the bytes actually read, which is fewer than ulSize when
// the file ends first.
ULONG ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
// Writes in chunks, made smaller for long file names. A chunk that fails returns its error at
// once, and the chunks before it stay written.
ULONG WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize);
// Refused with SAR_USER_NOT_LOGGED_IN until VerifyPIN has succeeded on this application handle.
// The new container comes back already open.
ULONG CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
// Needs the same login as CreateContainer. On success it drops every cached container handle of
// that name.
ULONG DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
// Needs no login, and it accepts longer names than CreateContainer.
ULONG OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
// The handle is removed only after the token accepts the close.
ULONG CloseContainer(HCONTAINER hContainer);
ULONG EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
// Identifies the container to the token by its name, not its id, and returns only the first byte
// of the answer.
ULONG GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
// The whole certificate must fit into one command together with its header fields.
ULONG ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
// The sign flag travels in P1, and the answer goes to the caller through deliver.
ULONG ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);
ULONG GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
ULONG GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
ULONG GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
ULONG ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
ULONG RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);
ULONG RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
ULONG RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey);
ULONG RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen);
ULONG ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG RSASignEx(HCONTAINER hContainer, ULONG ulHashAlgId, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);
ULONG RSAEncrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG RSADecrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG ExtRSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
ULONG ExtRSAEncrypt(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
ULONG ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
ULONG ImportExtECCKeyPair(HCONTAINER hContainer, BOOL bSignFlag, ECCPUBLICKEYBLOB* pPubKey, ECCPRIVATEKEYBLOB* pPriKey);
ULONG ECCSignData(HCONTAINER hContainer, BYTE* pbDigest, ULONG ulDigestLen, PECCSIGNATUREBLOB pSignature);
ULONG ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData, HANDLE* phSessionKey);
ULONG ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData);
ULONG ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText);
ULONG ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);
ULONG ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG ECCDecrypt(HCONTAINER hContainer, BOOL bSignFlag, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);
ULONG ECCPrvKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);
ULONG PrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle);
ULONG GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob, ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
ULONG GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle);
ULONG ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
ULONG ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey);
ULONG ImportSessionKeyEx(HCONTAINER hContainer, ULONG ulAlgId, BOOL bSignFlag, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey);
ULONG SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
ULONG GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phSessionKey);
ULONG EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
ULONG EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
ULONG EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
ULONG DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
ULONG DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
ULONG DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
ULONG DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
ULONG Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
ULONG DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
ULONG DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
ULONG MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
ULONG Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
ULONG MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
ULONG MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);
ULONG CloseHandle(HANDLE hHandle);

}  // namespace ukeylink::api
