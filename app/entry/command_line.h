#pragma once
// The transfer request that the service's web page puts on the main program's command line, in its two
// forms:
//   -WebRequest -Src:<source> -Dst:<destination> -user:<user> -pwd:<password> -platform:<site>
//       -type:<login type> -openid:<open id>
//   -ChromeWebRequest -Src:<source> -Dst:<destination> -platform:<site> -userid:<user id>
// plus one of -UploadFile, -UploadFolder, -DownloadFile, -DownloadFolder anywhere. A value runs from its
// marker to the blank before the next marker; the last one to the end of the line.
//
// The markers must stand in the form's order: a line whose markers are out of order is no request
// rather than a set of values cut from the wrong places, and a marker right after another gives an
// empty value. The password's place in the line is also what is wiped from the process's argument
// memory once the line has been read, so that it is not left readable by other processes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace app {

struct WebRequest {
  bool browserForm = false;  // "-ChromeWebRequest"
  std::wstring source, destination, user, password, platform, loginType, openId, userId;
  int32_t transferKind = -1;  // 0 to 3 as the command record's kinds; -1 when no kind switch was given
};

// False when the line holds no complete request of either form. The transfer kind is set only when the
// line holds a kind switch.
bool ParseWebRequest(std::wstring_view line, WebRequest* request);

// Where the password's value stands in a web-form line (ASCII markers, so byte offsets in UTF-8 text
// equal character offsets in wide text); false when the line holds no web-form request.
bool FindPasswordValue(std::string_view line, size_t* begin, size_t* end);
bool FindPasswordValue(std::wstring_view line, size_t* begin, size_t* end);

// The program's arguments as the kernel keeps them (what /proc/<pid>/cmdline shows); main registers them
// so that the password can be wiped from them. Arguments are joined with blanks into the command line.
void RegisterArgumentMemory(int argc, char** argv);
std::wstring JoinArguments(int argc, char** argv);
// Overwrites the web-form password in the registered arguments with zero bytes; nothing without one.
void WipePasswordFromArguments();

}  // namespace app
