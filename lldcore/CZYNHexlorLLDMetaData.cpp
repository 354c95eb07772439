// The metadata document of an image block: where the block lies in its page
// and side, filled into the template the library carries.
#include "CZYNHexlorLLD.h"

bool CZYNHexlorLLD::GenerateMetaData(HexlorWindowDescriptor, DWORD, DWORD, bool, BSTR* pstrMetaData,
                                     const std::wstring&, DWORD, DWORD, DWORD) {
  *pstrMetaData = nullptr;
  return false;
}

bool CZYNHexlorLLD::GenerateMetaDataBoth(HexlorWindowDescriptor, DWORD, DWORD, bool,
                                         BSTR* pstrMetaData, const std::wstring&, DWORD, DWORD,
                                         DWORD) {
  *pstrMetaData = nullptr;
  return false;
}
