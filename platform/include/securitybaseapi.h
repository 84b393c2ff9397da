// Security descriptors, as far as the rip filter uses them: an absolute
// descriptor whose DACL is present and null, set on a file so that every user
// gets full access to it.
#pragma once

#include "winnt.h"

using SECURITY_INFORMATION = DWORD;
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_DACL_DEFAULTED = 0x0008;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;

struct ACL;
using PACL = ACL*;
using PSID = void*;

// The absolute form, with the SDK's layout.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
static_assert(sizeof(SECURITY_DESCRIPTOR) == 40, "SECURITY_DESCRIPTOR size of the SDK");
using PSECURITY_DESCRIPTOR = void*;

// An empty descriptor of revision 1 (no owner, group or ACLs, so no DACL).
// FALSE with ERROR_UNKNOWN_REVISION for another revision, ERROR_INVALID_PARAMETER
// for NULL.
PLATFORM_API BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
// Sets or clears the DACL: present with a NULL ACL means "everyone, full
// access". FALSE with ERROR_INVALID_SECURITY_DESCR for a descriptor that was
// not initialised.
PLATFORM_API BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                            BOOL bDaclDefaulted);
// Applies the descriptor's DACL to a file. Only DACL_SECURITY_INFORMATION with
// a present, null DACL is supported (everyone may read and write: the file's
// mode becomes rw for owner, group and others, execute bits kept); any other
// request fails with ERROR_NOT_SUPPORTED. A missing file fails with
// ERROR_FILE_NOT_FOUND.
PLATFORM_API BOOL SetFileSecurityW(LPCWSTR lpFileName, SECURITY_INFORMATION SecurityInformation,
                                   PSECURITY_DESCRIPTOR pSecurityDescriptor);
