// Building a decoration's markup in its XML document: elements, attributes
// in the order they are set, and numbers in the C locale. Each helper throws
// CXDException with the failure of the DOM call; callers run inside
// HResultFromBody.
#pragma once

#include <atlcomcli.h>
#include <msxml6.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include <fw/exception.h>
#include <fw/strings.h>

namespace prep {

inline CComPtr<IXMLDOMElement> CreateElement(IXMLDOMDocument2* document, const WCHAR* name) {
  BSTR tag = SysAllocString(name);
  if (tag == nullptr) throw CXDException(E_OUTOFMEMORY);
  CComPtr<IXMLDOMElement> element;
  const HRESULT hr = document->createElement(tag, &element);
  SysFreeString(tag);
  ThrowIfFailed(hr);
  if (element == nullptr) throw CXDException(E_FAIL);
  return element;
}

inline void AppendChild(IXMLDOMElement* parent, IXMLDOMElement* child) {
  CComPtr<IXMLDOMNode> added;
  ThrowIfFailed(parent->appendChild(child, &added));
}

// Sets the attribute; returns the DOM call's result (the text decorations
// report the result of their last attribute).
inline HRESULT SetAttribute(IXMLDOMElement* element, const WCHAR* name, const WCHAR* value) {
  BSTR attributeName = SysAllocString(name);
  BSTR text = SysAllocString(value);
  HRESULT hr = E_OUTOFMEMORY;
  if (attributeName != nullptr && text != nullptr) {
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_BSTR;
    variant.bstrVal = text;
    hr = element->setAttribute(attributeName, variant);
  }
  SysFreeString(attributeName);
  SysFreeString(text);
  return hr;
}

inline void SetAttributeOrThrow(IXMLDOMElement* element, const WCHAR* name, const WCHAR* value) {
  ThrowIfFailed(SetAttribute(element, name, value));
}

// "%.2f" in the C locale.
inline std::u16string TwoDecimals(float value) {
  CHeapWideString text;
  text.Format(u"%.2f", static_cast<double>(value));
  return std::u16string(text.GetText());
}

// "M x0,y0 L x1,y1 x2,y2 x3,y3 z" of a four-cornered path.
inline std::u16string PathData(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3) {
  CHeapWideString text;
  text.Format(u"M %.2f,%.2f L %.2f,%.2f %.2f,%.2f %.2f,%.2f z", static_cast<double>(x0), static_cast<double>(y0),
              static_cast<double>(x1), static_cast<double>(y1), static_cast<double>(x2), static_cast<double>(y2),
              static_cast<double>(x3), static_cast<double>(y3));
  return std::u16string(text.GetText());
}

// A text as a UnicodeString value: an opening brace at its start would read
// as markup escape, so "{}" goes before it.
inline std::u16string UnicodeStringValue(std::u16string_view text) {
  std::u16string value;
  if (!text.empty() && text.front() == u'{') value = u"{}";
  value.append(text);
  return value;
}

// The decimal digits of a number, as UTF-16.
inline std::u16string NumberText(int value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// A decoration's markup as planned: elements, each under an element planned
// before it (the first is the root), with their attributes in order. Equal
// keys make equal markup, so a plan met before needs no building.
class CMarkupPlan {
 public:
  // Plans an element under `parent` (-1 for the root, which comes first);
  // returns its index.
  int Element(const WCHAR* name, int parent) {
    elements_.push_back({name, parent, {}});
    return static_cast<int>(elements_.size()) - 1;
  }
  // An attribute of the element; an optional one whose setting fails is
  // left out instead of failing the markup.
  void Attribute(int element, const WCHAR* name, std::u16string value, bool optional = false) {
    elements_.at(static_cast<size_t>(element)).attributes.push_back({name, std::move(value), optional});
  }
  bool Empty() const { return elements_.empty(); }

  // A text that tells plans apart.
  std::u16string Key() const {
    std::u16string key;
    for (const PlannedElement& element : elements_) {
      key += element.name;
      key += u'\x01';
      key += NumberText(element.parent);
      for (const PlannedAttribute& attribute : element.attributes) {
        key += u'\x02';
        key += attribute.name;
        key += u'\x03';
        key += attribute.value;
      }
      key += u'\x04';
    }
    return key;
  }

  // Builds the plan in the document (every element created, its attributes
  // set in order, appended to its parent) and returns the root. A failing
  // DOM call throws CXDException.
  CComPtr<IXMLDOMElement> Build(IXMLDOMDocument2* document) const {
    std::vector<CComPtr<IXMLDOMElement>> made;
    made.reserve(elements_.size());
    for (const PlannedElement& element : elements_) {
      CComPtr<IXMLDOMElement> node = CreateElement(document, element.name);
      for (const PlannedAttribute& attribute : element.attributes) {
        const HRESULT hr = SetAttribute(node, attribute.name, attribute.value.c_str());
        if (!attribute.optional) ThrowIfFailed(hr);
      }
      if (element.parent >= 0) AppendChild(made.at(static_cast<size_t>(element.parent)), node);
      made.push_back(node);
    }
    if (made.empty()) throw CXDException(E_UNEXPECTED);
    return made.front();
  }

 private:
  struct PlannedAttribute {
    const WCHAR* name;
    std::u16string value;
    bool optional;
  };
  struct PlannedElement {
    const WCHAR* name;
    int parent;
    std::vector<PlannedAttribute> attributes;
  };
  std::vector<PlannedElement> elements_;
};

}  // namespace prep
