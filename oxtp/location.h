#pragma once
// The two ends of a transfer: a local end, or a remote one with host, user and password. Its paths are
// sent to oxcp in a path-list file.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Orvix::OxtpManager {

class Location {
 public:
  virtual bool IsRemote() const = 0;
  // Newly allocated copies (strdup); the caller frees them with free.
  virtual char* GetHost() const = 0;
  virtual char* GetUser() const = 0;
  virtual char* GetPassword() const = 0;
  virtual char* GetKeyFile() const = 0;
  virtual void AddPath(const char* source, const char* destination) = 0;
  virtual void AddPath(const char* source) = 0;
  virtual ~Location() = default;

  static Location* CreateLocal();
  static Location* CreateRemote(const char* host, const char* user, const char* password);
};

class LocationImpl : public Location {
 public:
  explicit LocationImpl(bool remote) : remote_(remote) {}
  LocationImpl(const LocationImpl& other) = default;
  ~LocationImpl() override = default;

  bool IsRemote() const override { return remote_; }
  char* GetHost() const override;
  char* GetUser() const override;
  char* GetPassword() const override;
  char* GetKeyFile() const override;
  void AddPath(const char* source, const char* destination) override;
  void AddPath(const char* source) override;

  void SetAccount(std::string host, std::string user, std::string password);
  // The private key for key sign-in (oxcp -i) in place of the password.
  void SetKeyFile(std::string path) { keyFile_ = std::move(path); }
  const std::string& Host() const { return host_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& KeyFile() const { return keyFile_; }
  const std::map<std::string, std::string>& Paths() const { return paths_; }
  bool IsPairList() const { return pairList_; }

  size_t PathCount() const { return paths_.size(); }
  std::string FirstPath() const { return paths_.empty() ? std::string() : paths_.begin()->first; }
  bool IsIpv6Host() const;
  // "-@start:end " when a byte range is set, else empty.
  std::string ByteRangeOption() const;
  // Writes the path-list file and gives "--file-pair-list=<file>" or "--file-list=<file>"; empty without
  // paths. Throws Exception when the file cannot be created.
  std::string PathListOption();
  const std::string& PathListFile() const { return pathListFile_; }
  void DeletePathListFile();

 private:
  bool remote_;
  std::string host_, user_, password_, keyFile_;
  std::map<std::string, std::string> paths_;  // byte-wise order of the source paths
  uint64_t startByte_ = 0;
  uint64_t endByte_ = ~uint64_t{0};
  bool byteRangeSet_ = false;
  bool pairList_ = true;
  std::string pathListFile_;
};

}  // namespace Orvix::OxtpManager
