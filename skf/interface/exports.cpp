// The exported SKF functions: each takes the library lock (all but four) and calls its
// implementation; no exception crosses the C ABI.
#include <new>

#include "skf/device/locks.h"
#include "skf/interface/api.h"

namespace {

// Every export passes through this one place. The lambda runs at most once, either on its own or
// with a zq_auto_mutex alive around it, and whatever it throws becomes a SAR code here, so nothing
// unwinds into a C caller. The catch-all keeps the noexcept promise true.
template <class F>
ULONG guarded(bool take_lock, F&& call) noexcept {
    try {
        // The caller chooses this path by passing false, which lets the call run while another
        // thread holds the library lock.
        if (!take_lock) return call();
        // The lock object lives until the return below or until an exception leaves the try block.
        // During unwinding its destructor runs before either handler, so it is already gone when
        // an error code is returned.
        ukeylink::zq_auto_mutex lock;
        return call();
    } catch (const std::bad_alloc&) {
        return SAR_MEMORYERR;
    } catch (...) {
        // Any other exception, whether derived from std::exception or not, becomes SAR_FAIL, and
        // its message is dropped.
        return SAR_FAIL;
    }
}

}  // namespace

extern "C" {

// Runs without the library lock, so this call can stay in its implementation for any length of
// time without holding up another export. The three pointers are handed over as they are, null
// included; no check is made at this layer.
ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    // The lambda captures by reference. This is sound because guarded calls it before this
    // function returns, while every argument is still alive.
    return guarded(false, [&] { return ukeylink::api::WaitForDevEvent(szDevName, pulDevNameLen, pulEvent); });
}

// Also lock-free, so no locking call in progress on another thread can keep this one waiting on
// the library lock while SKF_WaitForDevEvent is in its implementation.
ULONG DEVAPI SKF_CancelWaitForDevEvent(void) {
    return guarded(false, [&] { return ukeylink::api::CancelWaitForDevEvent(); });
}

// The first of the locking exports. Every wrapper below passes true except LockDev and UnlockDev.
// bPresent is forwarded as a BOOL, not narrowed to bool.
ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return guarded(true, [&] { return ukeylink::api::EnumDev(bPresent, szNameList, pulSize); });
}

// The wrapper never reads or writes *phDev, so after a failure the caller's variable holds
// whatever the implementation left there.
ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return guarded(true, [&] { return ukeylink::api::ConnectDev(szName, phDev); });
}

// Runs under the lock, so a handle cannot be disconnected while another locking call on another
// thread is using it.
ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) {
    return guarded(true, [&] { return ukeylink::api::DisConnectDev(hDev); });
}

// Keyed by a device name rather than a handle. The name pointer is forwarded as is, and no copy is
// made here.
ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    return guarded(true, [&] { return ukeylink::api::GetDevState(szDevName, pulDevState); });
}

// szLabel reaches the implementation as the caller's pointer; its length is not checked here.
ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    return guarded(true, [&] { return ukeylink::api::SetLabel(hDev, szLabel); });
}

// DEVINFO is filled in place through the caller's pointer; no local copy stands between them.
ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    return guarded(true, [&] { return ukeylink::api::GetDevInfo(hDev, pDevInfo); });
}

// Skips the library lock, so however long LockDev stays in its implementation, including up to
// ulTimeOut, other exports keep running.
ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    return guarded(false, [&] { return ukeylink::api::LockDev(hDev, ulTimeOut); });
}

// Lock-free like LockDev, so an unlock is never queued behind a locking call of another thread.
ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
    return guarded(false, [&] { return ukeylink::api::UnlockDev(hDev); });
}

// Raw command bytes and the answer buffer are forwarded as given. ulCommandLen and *pulDataLen are
// whatever the caller passed, and this layer does no range check.
ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
    return guarded(true, [&] { return ukeylink::api::Transmit(hDev, pbCommand, ulCommandLen, pbData, pulDataLen); });
}

// The key bytes go through as a pointer and a length. Nothing is copied here, so the buffer only
// has to stay valid for the length of the call.
ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
    return guarded(true, [&] { return ukeylink::api::ChangeDevAuthKey(hDev, pbKeyValue, ulKeyLen); });
}

// The authentication data is forwarded the same way, with ulLen unchecked at this layer.
ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    return guarded(true, [&] { return ukeylink::api::DevAuth(hDev, pbAuthData, ulLen); });
}

// The PIN exports forward pulRetryCount unchanged, so whether it is set after a failed attempt is
// decided only below this layer.
ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount) {
    return guarded(true, [&] { return ukeylink::api::ChangePIN(hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount); });
}

// Three separate output pointers go down as given; a null one is not replaced here.
ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    return guarded(true, [&] { return ukeylink::api::GetPINInfo(hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin); });
}

ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return guarded(true, [&] { return ukeylink::api::VerifyPIN(hApplication, ulPINType, szPIN, pulRetryCount); });
}

// The admin PIN and the new user PIN are two separate C strings, passed in that order.
ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
    return guarded(true, [&] { return ukeylink::api::UnblockPIN(hApplication, szAdminPIN, szNewUserPIN, pulRetryCount); });
}

// The unblock data arrives as bytes plus a length, not as a C string like the other PIN calls.
ULONG DEVAPI SKF_RemoteUnblockPIN(HAPPLICATION hApplication, BYTE* pbData, ULONG ulDataLen, ULONG* pulRetryCount) {
    return guarded(true, [&] { return ukeylink::api::RemoteUnblockPIN(hApplication, pbData, ulDataLen, pulRetryCount); });
}

// Takes only the application handle, so the result depends only on the implementation.
ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
    return guarded(true, [&] { return ukeylink::api::ClearSecureState(hApplication); });
}

// Eight arguments, forwarded in the same order. The DWORD retry counts and rights reach the
// implementation as DWORD, not converted to ULONG here.
ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION* phApplication) {
    return guarded(true, [&] { return ukeylink::api::CreateApplication(hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, dwCreateFileRights, phApplication); });
}

// Same signature as SKF_CreateApplication, but a different implementation; mixing them up would
// compile without warning.
ULONG DEVAPI SKF_UpdateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION* phApplication) {
    return guarded(true, [&] { return ukeylink::api::UpdateApplication(hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, dwCreateFileRights, phApplication); });
}

// The name-list buffer and its size pointer pass through together, so the size-query convention is
// the implementation's to follow.
ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return guarded(true, [&] { return ukeylink::api::EnumApplication(hDev, szAppName, pulSize); });
}

ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    return guarded(true, [&] { return ukeylink::api::DeleteApplication(hDev, szAppName); });
}

// The new application handle is returned only through phApplication; the SAR code alone says
// whether it was written.
ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    return guarded(true, [&] { return ukeylink::api::OpenApplication(hDev, szAppName, phApplication); });
}

ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication) {
    return guarded(true, [&] { return ukeylink::api::CloseApplication(hApplication); });
}

// The size and the two rights values are forwarded as ULONG without any check against each other.
ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights) {
    return guarded(true, [&] { return ukeylink::api::CreateFile(hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights); });
}

ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    return guarded(true, [&] { return ukeylink::api::DeleteFile(hApplication, szFileName); });
}

ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    return guarded(true, [&] { return ukeylink::api::EnumFiles(hApplication, szFileList, pulSize); });
}

ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
    return guarded(true, [&] { return ukeylink::api::GetFileInfo(hApplication, szFileName, pFileInfo); });
}

// ulOffset and ulSize reach the implementation unchanged; no check that their sum fits in a ULONG
// is made here.
ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
    return guarded(true, [&] { return ukeylink::api::ReadFile(hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen); });
}

// The write length is ulSize, and pbData is only read from as far as this layer goes.
ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
    return guarded(true, [&] { return ukeylink::api::WriteFile(hApplication, szFileName, ulOffset, pbData, ulSize); });
}

// Creating and opening a container share one signature, so only the function name tells them
// apart.
ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return guarded(true, [&] { return ukeylink::api::CreateContainer(hApplication, szContainerName, phContainer); });
}

ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    return guarded(true, [&] { return ukeylink::api::DeleteContainer(hApplication, szContainerName); });
}

ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return guarded(true, [&] { return ukeylink::api::OpenContainer(hApplication, szContainerName, phContainer); });
}

ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer) {
    return guarded(true, [&] { return ukeylink::api::CloseContainer(hContainer); });
}

// Lists container names in the same buffer-and-size form as SKF_EnumApplication and SKF_EnumFiles.
ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    return guarded(true, [&] { return ukeylink::api::EnumContainer(hApplication, szContainerName, pulSize); });
}

ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return guarded(true, [&] { return ukeylink::api::GetContainerType(hContainer, pulContainerType); });
}

// bSignFlag is forwarded as a BOOL and picks which certificate slot the implementation uses.
ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    return guarded(true, [&] { return ukeylink::api::ImportCertificate(hContainer, bSignFlag, pbCert, ulCertLen); });
}

// The export writes into pbCert with *pulCertLen as its capacity, so a null pbCert is passed down
// as it is.
ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    return guarded(true, [&] { return ukeylink::api::ExportCertificate(hContainer, bSignFlag, pbCert, pulCertLen); });
}

// ulRandomLen is the only size given, and the wrapper does not limit it.
ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return guarded(true, [&] { return ukeylink::api::GenRandom(hDev, pbRandom, ulRandomLen); });
}

// The private key blob is filled through the caller's pointer, with no buffer of this layer in
// between.
ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
    return guarded(true, [&] { return ukeylink::api::GenExtRSAKey(hDev, ulBitsLen, pBlob); });
}

ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return guarded(true, [&] { return ukeylink::api::GenRSAKeyPair(hContainer, ulBitsLen, pBlob); });
}

ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    return guarded(true, [&] { return ukeylink::api::ImportRSAKeyPair(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen); });
}

ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen) {
    return guarded(true, [&] { return ukeylink::api::RSASignData(hContainer, pbData, ulDataLen, pbSignature, pulSignLen); });
}

ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen) {
    return guarded(true, [&] { return ukeylink::api::RSAVerify(hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen); });
}

// One call can give two results, the wrapped data and a new session-key handle, and both go out
// through caller pointers.
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey) {
    return guarded(true, [&] { return ukeylink::api::RSAExportSessionKey(hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey); });
}

// Works from an existing session-key handle rather than a container, so no container handle is
// involved.
ULONG DEVAPI SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen) {
    return guarded(true, [&] { return ukeylink::api::RSAExportSessionKeyByHandle(hSessionKey, pPubKey, pbData, pulDataLen); });
}

ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return guarded(true, [&] { return ukeylink::api::ExtRSAPubKeyOperation(hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen); });
}

ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return guarded(true, [&] { return ukeylink::api::ExtRSAPriKeyOperation(hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen); });
}

// The hash algorithm id is forwarded as a ULONG with no check against any list here.
ULONG DEVAPI SKF_RSASignEx(HCONTAINER hContainer, ULONG ulHashAlgId, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen) {
    return guarded(true, [&] { return ukeylink::api::RSASignEx(hContainer, ulHashAlgId, pbData, ulDataLen, pbSignature, pulSignLen); });
}

ULONG DEVAPI SKF_RSAEncrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return guarded(true, [&] { return ukeylink::api::RSAEncrypt(hContainer, bSignFlag, pbInput, ulInputLen, pbOutput, pulOutputLen); });
}

ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return guarded(true, [&] { return ukeylink::api::RSADecrypt(hContainer, bSignFlag, pbInput, ulInputLen, pbOutput, pulOutputLen); });
}

ULONG DEVAPI SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return guarded(true, [&] { return ukeylink::api::RSAPrvKeyDecrypt(hContainer, pbInput, ulInputLen, pbOutput, pulOutputLen); });
}

ULONG DEVAPI SKF_ExtRSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen) {
    return guarded(true, [&] { return ukeylink::api::ExtRSAVerify(hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen); });
}

ULONG DEVAPI SKF_ExtRSAEncrypt(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return guarded(true, [&] { return ukeylink::api::ExtRSAEncrypt(hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen); });
}

// ulAlgId is forwarded untranslated; any mapping to token codes happens below this layer.
ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    return guarded(true, [&] { return ukeylink::api::GenECCKeyPair(hContainer, ulAlgId, pBlob); });
}

ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    return guarded(true, [&] { return ukeylink::api::ImportECCKeyPair(hContainer, pEnvelopedKeyBlob); });
}

ULONG DEVAPI SKF_ImportExtECCKeyPair(HCONTAINER hContainer, BOOL bSignFlag, ECCPUBLICKEYBLOB* pPubKey, ECCPRIVATEKEYBLOB* pPriKey) {
    return guarded(true, [&] { return ukeylink::api::ImportExtECCKeyPair(hContainer, bSignFlag, pPubKey, pPriKey); });
}

// The signature goes out through a PECCSIGNATUREBLOB, a pointer type, so no size argument comes
// with it.
ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbDigest, ULONG ulDigestLen, PECCSIGNATUREBLOB pSignature) {
    return guarded(true, [&] { return ukeylink::api::ECCSignData(hContainer, pbDigest, ulDigestLen, pSignature); });
}

ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return guarded(true, [&] { return ukeylink::api::ECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

// The cipher blob and the new handle are both outputs, in the same form as
// SKF_RSAExportSessionKey.
ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData, HANDLE* phSessionKey) {
    return guarded(true, [&] { return ukeylink::api::ECCExportSessionKey(hContainer, ulAlgId, pPubKey, pData, phSessionKey); });
}

ULONG DEVAPI SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData) {
    return guarded(true, [&] { return ukeylink::api::ECCExportSessionKeyByHandle(hSessionKey, pPubKey, pData); });
}

ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
    return guarded(true, [&] { return ukeylink::api::ExtECCEncrypt(hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText); });
}

ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    return guarded(true, [&] { return ukeylink::api::ExtECCDecrypt(hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen); });
}

ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return guarded(true, [&] { return ukeylink::api::ExtECCSign(hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature); });
}

ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return guarded(true, [&] { return ukeylink::api::ExtECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, BOOL bSignFlag, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    return guarded(true, [&] { return ukeylink::api::ECCDecrypt(hContainer, bSignFlag, pCipherText, pbPlainText, pulPlainTextLen); });
}

ULONG DEVAPI SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    return guarded(true, [&] { return ukeylink::api::ECCPrvKeyDecrypt(hContainer, bSignFlag, pCipherText, pbPlainText, pulPlainTextLen); });
}

ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return guarded(true, [&] { return ukeylink::api::PrvKeyDecrypt(hContainer, pbInput, ulInputLen, pbOutput, pulOutputLen); });
}

// The agreement handle created here is the one that SKF_GenerateKeyWithECC takes later; the
// wrapper does nothing to link the two.
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle) {
    return guarded(true, [&] { return ukeylink::api::GenerateAgreementDataWithECC(hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle); });
}

// The first parameter is typed HANDLE, not HCONTAINER, and it is forwarded with that type. Its ten
// arguments are passed in declaration order.
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob, ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
    return guarded(true, [&] { return ukeylink::api::GenerateAgreementDataAndKeyWithECC(hContainer, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle); });
}

// Takes the agreement handle, not a container, and returns a new key handle through phKeyHandle.
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle) {
    return guarded(true, [&] { return ukeylink::api::GenerateKeyWithECC(hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle); });
}

// The blob buffer and its length pointer are forwarded together for the size-query form of the
// call.
ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    return guarded(true, [&] { return ukeylink::api::ExportPublicKey(hContainer, bSignFlag, pbBlob, pulBlobLen); });
}

ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey) {
    return guarded(true, [&] { return ukeylink::api::ImportSessionKey(hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey); });
}

// The same as SKF_ImportSessionKey plus bSignFlag, which sits third in both signatures.
ULONG DEVAPI SKF_ImportSessionKeyEx(HCONTAINER hContainer, ULONG ulAlgId, BOOL bSignFlag, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey) {
    return guarded(true, [&] { return ukeylink::api::ImportSessionKeyEx(hContainer, ulAlgId, bSignFlag, pbWrapedData, ulWrapedLen, phKey); });
}

// pbKey comes without a length; the length follows from ulAlgID below this layer.
ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    return guarded(true, [&] { return ukeylink::api::SetSymmKey(hDev, pbKey, ulAlgID, phKey); });
}

ULONG DEVAPI SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phSessionKey) {
    return guarded(true, [&] { return ukeylink::api::GenerateKey(hContainer, ulAlgId, phSessionKey); });
}

// EncryptParam arrives by value, and the lambda refers to this copy by reference, which lasts
// until the call returns.
ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return guarded(true, [&] { return ukeylink::api::EncryptInit(hKey, EncryptParam); });
}

// The single-call, update and final forms are separate exports; this wrapper does not enforce the
// order between them.
ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    return guarded(true, [&] { return ukeylink::api::Encrypt(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen); });
}

ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    return guarded(true, [&] { return ukeylink::api::EncryptUpdate(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen); });
}

ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    return guarded(true, [&] { return ukeylink::api::EncryptFinal(hKey, pbEncryptedData, pulEncryptedDataLen); });
}

// Like EncryptInit, the parameter block is passed by value rather than by pointer.
ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return guarded(true, [&] { return ukeylink::api::DecryptInit(hKey, DecryptParam); });
}

ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
    return guarded(true, [&] { return ukeylink::api::Decrypt(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen); });
}

ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
    return guarded(true, [&] { return ukeylink::api::DecryptUpdate(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen); });
}

ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
    return guarded(true, [&] { return ukeylink::api::DecryptFinal(hKey, pbDecryptedData, pulDecryptedDataLen); });
}

// The public key and ID are forwarded even when ulAlgID would not use them.
ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash) {
    return guarded(true, [&] { return ukeylink::api::DigestInit(hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash); });
}

ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    return guarded(true, [&] { return ukeylink::api::Digest(hHash, pbData, ulDataLen, pbHashData, pulHashLen); });
}

ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    return guarded(true, [&] { return ukeylink::api::DigestUpdate(hHash, pbData, ulDataLen); });
}

ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    return guarded(true, [&] { return ukeylink::api::DigestFinal(hHash, pHashData, pulHashLen); });
}

// Unlike EncryptInit and DecryptInit, the parameter block comes by pointer here, and it may be
// null on its way down.
ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    return guarded(true, [&] { return ukeylink::api::MacInit(hKey, pMacParam, phMac); });
}

ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
    return guarded(true, [&] { return ukeylink::api::Mac(hMac, pbData, ulDataLen, pbMacData, pulMacLen); });
}

ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
    return guarded(true, [&] { return ukeylink::api::MacUpdate(hMac, pbData, ulDataLen); });
}

ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
    return guarded(true, [&] { return ukeylink::api::MacFinal(hMac, pbMacData, pulMacDataLen); });
}

// One entry for every kind of HANDLE this file returns; the wrapper does not look at which kind
// hHandle is.
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
    return guarded(true, [&] { return ukeylink::api::CloseHandle(hHandle); });
}

}  // extern "C"
