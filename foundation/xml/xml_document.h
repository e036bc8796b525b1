#pragma once
// The one XML class of the system. A document keeps the whole XML text as one wide string and, beside
// it, a table of element positions into that text; names, attributes and contents are read out of the
// text on demand and edits change the text in place, so the text is always the document's exact
// serialised form. The parser never stops at a fault: it records each one in the result log, keeps the
// markup as it stands and still builds a table the cursor can walk; well-formedness is a separate verdict.
//
// Positions are wchar_t offsets into the text (UTF-32 here). A document has no lock: one thread owns it.
#include <cstdint>
#include <string>
#include <vector>

// One element slot of the table. Slot 0 stands for the document; index 0 in a link means "none".
struct XmlElementRecord {
  int32_t start = 0;            // offset of the element's "<"
  int32_t length = 0;           // "<" to the end of the end tag (or of the start tag when it has none)
  int32_t startTagLength = 0;
  int32_t endTagLength = 0;     // 0 for an element written with "/>" and for an unended one
  uint32_t flags = 0;
  int32_t parent = 0;
  int32_t firstChild = 0;
  int32_t nextSibling = 0;
  int32_t previousSibling = 0;  // the first child's previous sibling is the last child
};

// What the node tokenizer read.
struct XmlNode {
  int32_t type = 0;
  int32_t start = 0;
  int32_t length = 0;
  uint32_t flags = 0;   // kNodeEmptyElement: the start tag ends in "/>"
  std::wstring result;  // fault entries of this node
};

// Cursor of the attribute and name scans over a stretch of the text.
struct XmlToken {
  const wchar_t* text = nullptr;
  int32_t end = 0;         // scans stop here
  int32_t left = 0;        // last token: [left, right]; right = left - 1 for an empty token
  int32_t right = -1;
  int32_t next = 0;
  uint32_t flags = 0;      // kTokenQuoted: the last token was a quoted value
  int32_t spaceOffset = 0; // whitespace before the last name
  int32_t spaceLength = 0;
};

class CXmlDocument {
 public:
  // Node types (the tokenizer's results and the cursor's current node type).
  enum : int32_t {
    kNodeEnd = -2,
    kNodeMalformed = -1,
    kNodeEndTag = 0,
    kNodeElement = 1,
    kNodeText = 2,
    kNodeWhitespace = 4,
    kNodeCData = 8,
    kNodeProcessingInstruction = 16,
    kNodeComment = 32,
    kNodeDocType = 64,
    kNodeLoneEndTag = 128,
  };
  static constexpr uint32_t kNodeEmptyElement = 0x10000;
  static constexpr uint32_t kTokenQuoted = 0x8000;

  // Element flags.
  static constexpr uint32_t kElemFirstChild = 0x80000;
  static constexpr uint32_t kElemUnended = 0x100000;
  static constexpr uint32_t kElemNotWellFormed = 0x800000;  // slot 0 only

  // AddElement flags.
  static constexpr uint32_t kAddCData = 1;
  static constexpr uint32_t kAddNoLineBreaks = 2;
  static constexpr uint32_t kAddSpaceBeforeSlash = 4;
  static constexpr uint32_t kAddKeepReferences = 8;
  static constexpr uint32_t kAddStartTagOnly = 0x10;
  static constexpr uint32_t kAddBefore = 0x2000;
  static constexpr uint32_t kAddChild = 0x4000;

  // Byte-order-mark kinds of a file read (the document flags).
  static constexpr uint32_t kBomUtf16Le = 1;
  static constexpr uint32_t kBomUtf8 = 4;
  static constexpr uint32_t kBomUtf16Be = 0x80;

  CXmlDocument();
  explicit CXmlDocument(const wchar_t* text);
  explicit CXmlDocument(const std::wstring& text);
  ~CXmlDocument();
  CXmlDocument(const CXmlDocument&) = delete;
  CXmlDocument& operator=(const CXmlDocument&) = delete;

  // Loading. ParseText and ParseString replace the text and clear the result log; Parse parses the text
  // the document holds and appends to the log. Each returns the well-formedness verdict.
  bool ParseText(const wchar_t* text);
  bool ParseString(const std::wstring& text);
  bool ParseString(std::wstring&& text);
  bool Parse();

  // Reads a whole file into text with encoding detection (see xml_encoding.h for the code pages). The
  // loading sequence: ReadFileToText(path, doc.DocText(), &doc.resultLog, &doc.DocFlags()), then, when it
  // returns true, doc.Parse().
  static bool ReadFileToText(const std::wstring& path, std::wstring& text, std::wstring* result = nullptr,
                             uint32_t* flags = nullptr);
  static std::wstring GetDeclaredEncoding(const std::wstring& text);
  static bool LooksLikeUtf8(const unsigned char* bytes, int32_t length);

  // Navigation. Each returns false (0) and leaves the cursor unchanged when it cannot move. A path is a
  // tag name or "name[predicate]/..." whose syntax is checked but of which only the first step's name is
  // matched; absolute ("/...") and anywhere ("//...") paths find nothing. Null means any element.
  bool FindElement(const wchar_t* path = nullptr);
  bool FindChildElement(const wchar_t* path = nullptr);
  bool EnterElement();
  bool LeaveElement();
  int32_t NextNode();
  // Back to the document level, before the root element.
  void ResetPos();

  // Reading.
  std::wstring GetNodeName() const;
  std::wstring GetAttribute(const wchar_t* name) const;
  std::wstring GetChildAttribute(const wchar_t* name) const;
  std::wstring GetElementText() const;

  // Editing; the text stays the exact serialised document and every position is kept right.
  // SetAttribute acts on the current element. AddElement adds a sibling after the current element (it
  // becomes current) or, with kAddChild, a child of the current element (it becomes the child: enter the
  // current element to set the child's attributes). Without kAddNoLineBreaks each element is followed by
  // CR LF.
  bool SetAttribute(const wchar_t* name, const wchar_t* value);
  bool SetAttribute(const wchar_t* name, const std::wstring& value) { return SetAttribute(name, value.c_str()); }
  bool SetAttribute(const wchar_t* name, int32_t value);
  bool AddElement(const wchar_t* name, const wchar_t* value = nullptr, uint32_t flags = 0);
  bool AddElement(const wchar_t* name, const std::wstring& value, uint32_t flags = 0) {
    return AddElement(name, value.c_str(), flags);
  }
  bool RemoveElement();

  // References: decodes the XML and HTML 4.01 named references (plus "apos") and numeric ones; a
  // reference that is not found keeps its "&" as text. length -1 means up to the NUL.
  static std::wstring UnescapeText(const wchar_t* text, int32_t length = -1);
  // attribute: also escapes the quotes; kAddKeepReferences in flags keeps references already present.
  static std::wstring EscapeText(const wchar_t* text, bool attribute, uint32_t flags = 0);

  // The document text as it stands (the serialised document).
  const std::wstring& GetDoc() const { return text_; }
  // Hands the text over without a copy and leaves the document empty.
  std::wstring TakeDoc();
  // For ReadFileToText; the table is stale until Parse runs.
  std::wstring& DocText() { return text_; }
  uint32_t& DocFlags() { return docFlags_; }

  // The result log of the last load and parse: consecutive empty elements, one per entry.
  std::wstring resultLog;

  // The node tokenizer over text[0, end): reads one node from next, advances next past it.
  static int32_t ParseNode(const wchar_t* text, int32_t end, int32_t& next, XmlNode& node);

  // Read-only view of the element table and the cursor (for tests and diagnostics).
  const XmlElementRecord& Element(int32_t index) const { return elements_[static_cast<size_t>(index)]; }
  int32_t UsedSlots() const { return usedSlots_; }
  int32_t ParentPos() const { return parentPos_; }
  int32_t CurrentPos() const { return currentPos_; }
  int32_t ChildPos() const { return childPos_; }
  int32_t NodeType() const { return nodeType_; }

 private:
  friend class CXmlResultLog;
  struct NoLog {};
  CXmlDocument(NoLog, const std::wstring& text);

  int32_t ParseElements();
  int32_t NewSlot();
  void LinkLastChild(int32_t parent, int32_t child);
  void Unend(int32_t index, int32_t offset2);
  void AddEntry(const wchar_t* token, const wchar_t* textName, const std::wstring* text, const wchar_t* numberName,
                int32_t number, int32_t offset2 = -1);

  bool FindSibling(const wchar_t* path, int32_t parent, int32_t after, int32_t& found) const;
  std::wstring TagNameOf(int32_t index) const;
  bool IsWrittenEmpty(int32_t index) const;
  std::wstring AttributeOf(int32_t start, int32_t end, const wchar_t* name) const;
  void ReplaceText(int32_t offset, int32_t removeLength, const std::wstring& insert);
  void MovePositions(int32_t from, int32_t delta, int32_t container, int32_t except);
  void Unlink(int32_t index);

  std::wstring text_;
  int32_t parentPos_ = 0;
  int32_t currentPos_ = 0;
  int32_t childPos_ = 0;
  int32_t usedSlots_ = 0;
  int32_t nodeType_ = 0;
  int32_t nodeOffset_ = 0;
  int32_t nodeLength_ = 0;
  uint32_t docFlags_ = 0;
  bool logging_ = true;  // the result log's own scratch documents keep no log
  std::vector<XmlElementRecord> elements_;
};
