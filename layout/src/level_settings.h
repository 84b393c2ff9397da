// The settings pass of each level: the job ticket at the sequence, each
// document's ticket, each page's ticket. The pass reads what the engine keeps
// from the level's ticket, carries the imposition settings between the
// layout elements and the applier in two passes, and in between reconciles
// booklet binding with duplex and writes the result back into the job or
// document ticket for the filters downstream.
#pragma once

#include <windows.h>

#include <atlcomcli.h>
#include <filterpipeline.h>

#include <fw/binding.h>
#include <fw/duplex.h>
#include <fw/mirror_poster.h>

#include "layout_engine.h"

class CSettingsApplierVisitor : public CLayoutVisitor {
 public:
  // Levels, as the print-ticket manager numbers them.
  static constexpr int kPage = 0;
  static constexpr int kDocument = 1;
  static constexpr int kSequence = 2;

  // Holds the writer; the namespace is borrowed.
  CSettingsApplierVisitor(IXpsDocumentConsumer* writer, const WCHAR* namespaceUri, int level);

  HRESULT VisitSequence(CSequenceLayoutElement& element) override;
  HRESULT VisitDocument(CDocumentLayoutElement& element) override;
  HRESULT VisitPage(CPageLayoutElement& element) override;

  // Between the two passes: reads the features the elements still lack,
  // applies the booklet rules and writes what changed back into the level's
  // ticket (a new "LO" ticket part on the sequence or document); at page
  // level decides the first-sheet sides and reads the poster.
  HRESULT RewriteLevelTicket(CLayoutEngine& engine);

 private:
  HRESULT RewritePageLevel(CLayoutEngine& engine, HRESULT readResult, const CPosterInfo& read);

 public:

  CComPtr<IXpsDocumentConsumer> writer;
  const WCHAR* namespaceUri;
  int level;
  bool firstPass = true;
  CBindingInfo binding;
  CDuplexInfo duplex;
  CNUpRecord nup;
  CPosterInfo poster;
};

// Reads what the engine keeps from the level's ticket: job data, duplex tray
// separation and the second bin at the sequence; media, imageable area,
// mirror and input bin of every page; the divide condition.
HRESULT ReadLevelSettings(CLayoutEngine& engine, int level);
