// Placeholder bodies while the document class is being filled in.
#include "foundation/xml/xml_document.h"
#include "foundation/xml/xml_encoding.h"

CXmlDocument::CXmlDocument() { ParseText(nullptr); }
CXmlDocument::CXmlDocument(const wchar_t* text) { ParseText(text); }
CXmlDocument::CXmlDocument(const std::wstring& text) { ParseString(text); }
// The member initializer runs before the body, so logging is already off when the text is parsed.
CXmlDocument::CXmlDocument(NoLog, const std::wstring& text) : logging_(false) { ParseString(text); }
CXmlDocument::~CXmlDocument() = default;
// A null text becomes an empty one, since a string cannot be built from a null pointer. The log is
// cleared before Parse, so entries about an earlier text do not mix with this one's.
bool CXmlDocument::ParseText(const wchar_t* text) { text_ = text ? text : L""; resultLog.clear(); return Parse(); }
// Only a pointer is passed on, so the text ends at its first null character: of L"<a/>\0<b/>",
// nine characters, the first four are kept.
bool CXmlDocument::ParseString(const std::wstring& text) { return ParseText(text.c_str()); }
bool CXmlDocument::Parse() { return false; }
// Empties text before failing, so the caller does not go on with what the string held before; the
// two pointer arguments are not written.
bool CXmlDocument::ReadFileToText(const std::wstring&, std::wstring& text, std::wstring*, uint32_t*) { text.clear(); return false; }
std::wstring CXmlDocument::GetDeclaredEncoding(const std::wstring&) { return {}; }
bool CXmlDocument::LooksLikeUtf8(const unsigned char*, int32_t) { return true; }
bool CXmlDocument::FindElement(const wchar_t*) { return false; }
bool CXmlDocument::FindChildElement(const wchar_t*) { return false; }
bool CXmlDocument::EnterElement() { return false; }
bool CXmlDocument::LeaveElement() { return false; }
int32_t CXmlDocument::NextNode() { return 0; }
void CXmlDocument::ResetPos() {}
std::wstring CXmlDocument::GetNodeName() const { return {}; }
std::wstring CXmlDocument::GetAttribute(const wchar_t*) const { return {}; }
std::wstring CXmlDocument::GetChildAttribute(const wchar_t*) const { return {}; }
std::wstring CXmlDocument::GetElementText() const { return {}; }
bool CXmlDocument::SetAttribute(const wchar_t*, const wchar_t*) { return false; }
bool CXmlDocument::SetAttribute(const wchar_t*, int32_t) { return false; }
bool CXmlDocument::AddElement(const wchar_t*, const wchar_t*, uint32_t) { return false; }
bool CXmlDocument::RemoveElement() { return false; }
std::wstring CXmlDocument::UnescapeText(const wchar_t* t, int32_t) { return t ? t : L""; }
std::wstring CXmlDocument::EscapeText(const wchar_t* t, bool, uint32_t) { return t ? t : L""; }
int32_t CXmlDocument::ParseNode(const wchar_t*, int32_t, int32_t&, XmlNode&) { return kNodeEnd; }
int32_t GetCodePageFromName(const std::wstring&) { return -1; }
// resultLength is reset along with the failure, so a length from an earlier call is not taken for
// this one's.
bool TextEncoding::Convert(wchar_t*, const wchar_t*) { resultLength = 0; return false; }
