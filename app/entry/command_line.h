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
// empty value. Once the line has been read, the password is wiped from it and from the process's
// argument memory, so that it is not left readable by other processes: from every "-pwd:" marker to
// the next blank whatever the parse concluded, and the whole value the parse took.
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

// Overwrites the password in a zero-ended line with zero characters; nothing without one.
void WipePasswordFromLine(wchar_t* line);

// The program's arguments as the kernel keeps them (what /proc/<pid>/cmdline shows); main registers them
// so that the password can be wiped from them. Arguments are joined with blanks into the command line.
void RegisterArgumentMemory(int argc, char** argv);
std::wstring JoinArguments(int argc, char** argv);
// The same in the registered arguments (the markers are ASCII, so byte offsets in UTF-8 equal
// character offsets in wide text).
void WipePasswordFromArguments();

}  // namespace app
