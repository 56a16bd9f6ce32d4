// Class identifiers as strings: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".

#include <objbase.h>

#include <cstdio>

namespace {

// Gives the value of one hex digit in either case, or -1 for any other character.
int HexDigit(OLECHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// `digits` hex digits at `text`, or false.
bool ReadHex(LPCOLESTR text, int digits, uint64_t* value) {
  *value = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexDigit(text[i]);
    if (d < 0) return false;
    *value = (*value << 4) | static_cast<uint64_t>(d);
  }
  return true;
}

}  // namespace

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (lpsz == nullptr || pclsid == nullptr) return E_INVALIDARG;
  int length = 0;
  while (length < 39 && lpsz[length] != 0) ++length;
  if (length != 38) return CO_E_CLASSSTRING;
  // Positions of the dashes and the closing brace in the 38 characters.
  if (lpsz[0] != u'{' || lpsz[9] != u'-' || lpsz[14] != u'-' || lpsz[19] != u'-' || lpsz[24] != u'-' ||
      lpsz[37] != u'}')
    return CO_E_CLASSSTRING;
  uint64_t data1, data2, data3, value;
  // Data1, Data2 and Data3 start right after the brace and after the first two dashes, at offsets
  // 1, 10 and 15.
  if (!ReadHex(lpsz + 1, 8, &data1) || !ReadHex(lpsz + 10, 4, &data2) || !ReadHex(lpsz + 15, 4, &data3))
    return CO_E_CLASSSTRING;
  CLSID id{static_cast<ULONG>(data1), static_cast<USHORT>(data2), static_cast<USHORT>(data3), {}};
  for (int i = 0; i < 8; ++i) {
    // The first two Data4 bytes sit at 20 and 22, before the fourth dash. The other six sit at 25,
    // 27 and so on up to 35.
    LPCOLESTR at = lpsz + (i < 2 ? 20 + 2 * i : 25 + 2 * (i - 2));
    if (!ReadHex(at, 2, &value)) return CO_E_CLASSSTRING;
    id.Data4[i] = static_cast<UCHAR>(value);
  }
  *pclsid = id;
  return S_OK;
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  // The buffer needs 38 characters plus a terminator. A shorter buffer gives 0; success gives 39,
  // the count including the terminator.
  if (lpsz == nullptr || cchMax < 39) return 0;
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(rguid.Data1), rguid.Data2, rguid.Data3, rguid.Data4[0], rguid.Data4[1],
                rguid.Data4[2], rguid.Data4[3], rguid.Data4[4], rguid.Data4[5], rguid.Data4[6], rguid.Data4[7]);
  // Widens the ASCII text one byte at a time, including the terminator at index 38.
  for (int i = 0; i < 39; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
  return 39;
}
