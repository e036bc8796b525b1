#pragma once
// The failed files of a task in the user's words. The transfer reports a failed file's cause in its
// own terms: "Errcode:<n>" with the reliable-UDP engine's file error, "SendFile Error." when a file
// could not be sent, "size mismatched" after the resends, "unknown project" for a task the core refused.
// Each such cause has a text of the language pack; a cause without one keeps the reported words.
#include <string>

// The language pack's text for a reported cause of the file at path.
std::wstring FileErrorCauseText(const std::wstring& reported, const std::wstring& path);

// A task's error files ("path [cause]" a line) as "<cause text> path" a line.
std::wstring DescribeErrorFiles(const std::wstring& errorFiles);

// The first of a task's error files as DescribeErrorFiles gives it; empty without any.
std::wstring FirstErrorCause(const std::wstring& errorFiles);
