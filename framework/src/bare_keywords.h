// Public keywords that a print ticket names without a namespace and that a
// merge takes away from it.
//
// A ticket whose root does not declare the Print Schema keywords namespace
// is read by its bare names (JobNUpAllDocumentsContiguously for
// psk:JobNUpAllDocumentsContiguously). Merged onto a ticket whose root
// declares that namespace, its bare names stay in no namespace in the
// result, which declares the keywords: there they are keywords no longer,
// and the setting they carried is lost.
#pragma once

#include <windows.h>

#include <msxml6.h>

#include <string>
#include <vector>

// The public keywords that `delta` names bare and that are lost when it is
// merged onto `base`, in document order, each once: the names of Feature,
// Option, ScoredProperty, Property, ParameterInit and ParameterRef elements
// that have no prefix, lie in no default namespace and are the local name
// of a public keyword the filters or the printer's device mode read. Empty
// unless the root of `base` declares the keywords namespace under a prefix
// and the root of `delta` does not. E_POINTER for a NULL argument; the DOM's
// failures are returned; may throw std::bad_alloc.
HRESULT FindBareKeywordsLostInMerge(IXMLDOMDocument2* delta, IXMLDOMDocument2* base,
                                    std::vector<std::u16string>* names);
