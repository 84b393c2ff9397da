#include <gtest/gtest.h>
#include <windows.h>
#include <standin/runtime.h>

#include <cstring>
#include <string>

namespace {

UINT PrefixOf(BSTR b) {
  UINT prefix = 0;
  std::memcpy(&prefix, reinterpret_cast<const BYTE*>(b) - 4, sizeof prefix);
  return prefix;
}

std::u16string TextOf(BSTR b) { return std::u16string(b, SysStringLen(b)); }

TEST(Bstr, LengthPrefixAndTerminator) {
  const struct {
    const char* name;
    BSTR value;
    UINT bytes;
    std::u16string text;
  } rows[] = {
      {"SysAllocString", SysAllocString(u"abc"), 6, u"abc"},
      {"SysAllocString empty", SysAllocString(u""), 0, u""},
      {"SysAllocStringLen cut", SysAllocStringLen(u"abcdef", 3), 6, u"abc"},
      {"SysAllocStringLen NUL inside", SysAllocStringLen(u"a\0b", 3), 6, std::u16string(u"a\0b", 3)},
      {"SysAllocStringLen NULL", SysAllocStringLen(nullptr, 4), 8, std::u16string(4, u'\0')},
      {"SysAllocStringByteLen odd", SysAllocStringByteLen("abc", 3), 3, std::u16string(1, u'a' | (u'b' << 8))},
  };
  for (const auto& row : rows) {
    ASSERT_NE(row.value, nullptr) << row.name;
    EXPECT_EQ(PrefixOf(row.value), row.bytes) << row.name;
    EXPECT_EQ(SysStringByteLen(row.value), row.bytes) << row.name;
    EXPECT_EQ(SysStringLen(row.value), row.bytes / 2) << row.name;
    EXPECT_EQ(TextOf(row.value), row.text) << row.name;
    const BYTE* end = reinterpret_cast<const BYTE*>(row.value) + row.bytes;
    EXPECT_EQ(end[0], 0) << row.name;
    EXPECT_EQ(end[1], 0) << row.name;
    SysFreeString(row.value);
  }
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(Bstr, ReAllocAndInjectedFailure) {
  BSTR b = SysAllocString(u"first");
  ASSERT_TRUE(SysReAllocString(&b, b + 2));  // from inside the old string
  EXPECT_EQ(TextOf(b), u"rst");
  StandinFailSysAllocAfter(0);
  EXPECT_FALSE(SysReAllocString(&b, u"second"));
  EXPECT_EQ(TextOf(b), u"rst");  // kept on failure
  ASSERT_TRUE(SysReAllocString(&b, u"second"));  // the failure was one-shot
  EXPECT_EQ(TextOf(b), u"second");
  SysFreeString(b);

  StandinFailSysAllocAfter(1);
  BSTR passes = SysAllocString(u"x");
  EXPECT_NE(passes, nullptr);
  EXPECT_EQ(SysAllocString(u"y"), nullptr);
  SysFreeString(passes);
  StandinFailSysAllocAfter(0);
  StandinFailSysAllocAfter(-1);  // disarmed
  BSTR after = SysAllocString(u"z");
  EXPECT_NE(after, nullptr);
  SysFreeString(after);
}

// Counts references so copies and clears can be checked.
class CountedUnknown : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  ULONG refs = 1;
};

TEST(Variant, CopyAndClearEachType) {
  CountedUnknown object;
  VARIANT filled[14];
  for (VARIANT& v : filled) VariantInit(&v);
  filled[0].vt = VT_EMPTY;
  filled[1].vt = VT_NULL;
  filled[2].vt = VT_I2, filled[2].iVal = -2;
  filled[3].vt = VT_I4, filled[3].lVal = -4;
  filled[4].vt = VT_UI4, filled[4].ulVal = 0xFFFFFFFFu;
  filled[5].vt = VT_I8, filled[5].llVal = INT64_MIN;
  filled[6].vt = VT_UI8, filled[6].ullVal = UINT64_MAX;
  filled[7].vt = VT_INT, filled[7].intVal = 7;
  filled[8].vt = VT_UINT, filled[8].uintVal = 8;
  filled[9].vt = VT_BOOL, filled[9].boolVal = VARIANT_TRUE;
  filled[10].vt = VT_R4, filled[10].fltVal = 1.5f;
  filled[11].vt = VT_R8, filled[11].dblVal = -2.25;
  filled[12].vt = VT_BSTR, filled[12].bstrVal = SysAllocStringLen(u"a\0b", 3);
  filled[13].vt = VT_UNKNOWN, filled[13].punkVal = &object;

  for (const VARIANT& source : filled) {
    VARIANT copy;
    VariantInit(&copy);
    copy.vt = VT_BSTR;  // the destination's old value is cleared first (a leak otherwise)
    copy.bstrVal = SysAllocString(u"old");
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK) << source.vt;
    EXPECT_EQ(copy.vt, source.vt);
    if (source.vt == VT_BSTR) {
      EXPECT_NE(copy.bstrVal, source.bstrVal);  // deep copy
      EXPECT_EQ(TextOf(copy.bstrVal), TextOf(source.bstrVal));
    } else if (source.vt == VT_UNKNOWN) {
      EXPECT_EQ(copy.punkVal, &object);
      EXPECT_EQ(object.refs, 2u);
    } else if (source.vt > VT_NULL) {
      EXPECT_EQ(std::memcmp(&copy.llVal, &source.llVal, sizeof copy.llVal), 0) << source.vt;
    }
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);
  }
  EXPECT_EQ(object.refs, 1u);
  for (VARIANT& v : filled) EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(object.refs, 0u);

  VARIANT nullObjects[2];
  nullObjects[0].vt = VT_BSTR, nullObjects[0].bstrVal = nullptr;
  nullObjects[1].vt = VT_DISPATCH, nullObjects[1].pdispVal = nullptr;
  for (const VARIANT& source : nullObjects) {
    VARIANT copy;
    VariantInit(&copy);
    EXPECT_EQ(VariantCopy(&copy, &source), S_OK);
    EXPECT_EQ(copy.vt, source.vt);
    EXPECT_EQ(copy.punkVal, nullptr);
    EXPECT_EQ(VariantClear(&copy), S_OK);
  }
}

TEST(Variant, Failures) {
  VARIANT destination;
  VariantInit(&destination);
  destination.vt = VT_I4;
  destination.lVal = 99;
  for (VARTYPE bad : {VARTYPE(VT_BYREF | VT_I4), VARTYPE(VT_VARIANT), VARTYPE(0x2000 | VT_I4), VARTYPE(0x7FFF)}) {
    VARIANT source;
    VariantInit(&source);
    source.vt = bad;
    EXPECT_EQ(VariantCopy(&destination, &source), DISP_E_BADVARTYPE) << bad;
    EXPECT_EQ(destination.vt, VT_I4);  // untouched
    EXPECT_EQ(destination.lVal, 99);
    EXPECT_EQ(VariantClear(&source), DISP_E_BADVARTYPE) << bad;
  }
  EXPECT_EQ(VariantCopy(nullptr, &destination), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&destination, nullptr), E_INVALIDARG);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&destination, &destination), S_OK);

  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"text");
  StandinFailSysAllocAfter(0);
  EXPECT_EQ(VariantCopy(&destination, &text), E_OUTOFMEMORY);
  EXPECT_EQ(destination.vt, VT_EMPTY);
  VariantClear(&text);
}

TEST(Variant, BstrCompare) {
  BSTR empty = SysAllocString(u"");
  BSTR a = SysAllocString(u"a");
  BSTR upperB = SysAllocString(u"B");
  BSTR ab = SysAllocString(u"ab");
  BSTR abc = SysAllocString(u"abc");
  BSTR aNulB = SysAllocStringLen(u"a\0b", 3);
  const struct {
    BSTR left;
    BSTR right;
    HRESULT want;
  } rows[] = {
      {nullptr, nullptr, VARCMP_EQ}, {nullptr, empty, VARCMP_EQ}, {empty, nullptr, VARCMP_EQ},
      {nullptr, a, VARCMP_LT},       {a, nullptr, VARCMP_GT},     {a, upperB, VARCMP_GT},  // by code unit
      {ab, abc, VARCMP_LT},          {abc, ab, VARCMP_GT},        {ab, ab, VARCMP_EQ},
      {aNulB, a, VARCMP_GT},  // the length counts, not the first NUL
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(VarBstrCmp(rows[i].left, rows[i].right, 0x0409, 0), rows[i].want) << "row " << i;
  }
  EXPECT_EQ(VarBstrCmp(a, a, 0x0409, 1), E_INVALIDARG);  // no comparison flags supported
  for (BSTR b : {empty, a, upperB, ab, abc, aNulB}) SysFreeString(b);
}

}  // namespace
