#pragma once
// Fills the placeholders of a language text. The texts come from a data file, so they are never used as
// a printf format: "%s" (also "%ls" and "%S") takes the next argument, "%%" is one "%", and anything
// else, a placeholder without an argument included, stays as it stands.
#include <string>
#include <vector>

std::wstring FillTextPlaceholders(const std::wstring& text, const std::vector<std::wstring>& arguments);
