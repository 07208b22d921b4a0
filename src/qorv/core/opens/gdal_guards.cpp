#include "qorv/core/opens/gdal_guards.hpp"

#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <unordered_map>

#include <cpl_error.h>
#include <cpl_vsi_virtual.h>
#include <gdal_priv.h>

#include "qorv/core/opens/gdal_opens.hpp"

namespace qorv::core::detail {

namespace {

// A mode that reads: "r", "rb", "r+b"; a create or append writes only.
bool reads(const char* access) { return access != nullptr && access[0] == 'r'; }

}  // namespace

// A GDAL file handler, unchanged but for the check of each name opened to
// read: the handler of plain file names, whose stat and listing touch no
// content, or (`every_call`) a network handler, whose stat and listing
// fetch the URL as an open does. Every other call is handed over as it
// came.
class GuardedFileHandler final : public VSIFilesystemHandler {
 public:
  GuardedFileHandler(VSIFilesystemHandler* inner, bool every_call) : inner_(inner), every_call_(every_call) {}
  ~GuardedFileHandler() override { delete inner_; }

  VSIVirtualHandle* Open(const char* name, const char* access, bool set_error, CSLConstList options) override {
    if ((every_call_ || reads(access)) && refused(name)) return nullptr;
    VSIVirtualHandle* opened = inner_->Open(name, access, set_error, options);
    // A local file read: one of the files the reading scope holds as read.
    if (opened != nullptr && !every_call_ && reads(access)) FilesGdalReads::note(name);
    return opened;
  }
  int Stat(const char* name, VSIStatBufL* buf, int flags) override {
    if (every_call_ && refused(name)) return -1;
    return inner_->Stat(name, buf, flags);
  }
  int Unlink(const char* name) override { return inner_->Unlink(name); }
  int* UnlinkBatch(CSLConstList files) override { return inner_->UnlinkBatch(files); }
  int Mkdir(const char* name, long mode) override { return inner_->Mkdir(name, mode); }
  int Rmdir(const char* name) override { return inner_->Rmdir(name); }
  int RmdirRecursive(const char* name) override { return inner_->RmdirRecursive(name); }
  char** ReadDir(const char* name) override { return every_call_ && refused(name) ? nullptr : inner_->ReadDir(name); }
  char** ReadDirEx(const char* name, int max_files) override {
    return every_call_ && refused(name) ? nullptr : inner_->ReadDirEx(name, max_files);
  }
  char** SiblingFiles(const char* name) override {
    return every_call_ && refused(name) ? nullptr : inner_->SiblingFiles(name);
  }
  int Rename(const char* from, const char* to) override { return inner_->Rename(from, to); }
  int IsCaseSensitive(const char* name) override { return inner_->IsCaseSensitive(name); }
  GIntBig GetDiskFreeSpace(const char* name) override { return inner_->GetDiskFreeSpace(name); }
  int SupportsSparseFiles(const char* name) override { return inner_->SupportsSparseFiles(name); }
  int HasOptimizedReadMultiRange(const char* name) override { return inner_->HasOptimizedReadMultiRange(name); }
  const char* GetActualURL(const char* name) override { return inner_->GetActualURL(name); }
  const char* GetOptions() override { return inner_->GetOptions(); }
  char* GetSignedURL(const char* name, CSLConstList options) override { return inner_->GetSignedURL(name, options); }
  bool Sync(const char* source, const char* target, const char* const* options, GDALProgressFunc progress,
            void* progress_data, char*** outputs) override {
    return inner_->Sync(source, target, options, progress, progress_data, outputs);
  }
  VSIDIR* OpenDir(const char* name, int depth, const char* const* options) override {
    return every_call_ && refused(name) ? nullptr : inner_->OpenDir(name, depth, options);
  }
  char** GetFileMetadata(const char* name, const char* domain, CSLConstList options) override {
    return every_call_ && refused(name) ? nullptr : inner_->GetFileMetadata(name, domain, options);
  }
  bool SetFileMetadata(const char* name, CSLConstList metadata, const char* domain, CSLConstList options) override {
    return inner_->SetFileMetadata(name, metadata, domain, options);
  }
  bool AbortPendingUploads(const char* name) override { return inner_->AbortPendingUploads(name); }
  std::string GetStreamingFilename(const std::string& name) const override {
    return inner_->GetStreamingFilename(name);
  }
  bool IsLocal(const char* name) override { return inner_->IsLocal(name); }
  bool SupportsSequentialWrite(const char* name, bool local_temp) override {
    return inner_->SupportsSequentialWrite(name, local_temp);
  }
  bool SupportsRandomWrite(const char* name, bool local_temp) override {
    return inner_->SupportsRandomWrite(name, local_temp);
  }
  bool SupportsRead(const char* name) override { return inner_->SupportsRead(name); }

 private:
  // Not raised into GDAL: a file GDAL only looks for (an auxiliary file
  // beside a source) is then taken as absent, as a missing one.
  static bool refused(const char* name) {
    try {
      check_gdal_name(name != nullptr ? name : "");
      return false;
    } catch (const std::exception& e) {
      OpenableFilesOnly::note(e.what());
      errno = EACCES;
      return true;
    }
  }

  VSIFilesystemHandler* inner_;
  bool every_call_;
};

namespace {

using DriverOpen = GDALDataset* (*)(GDALOpenInfo*);
using DriverOpenWithArg = GDALDataset* (*)(GDALDriver*, GDALOpenInfo*);

struct DriverOpens {
  DriverOpen open = nullptr;
  DriverOpenWithArg open_with_driver = nullptr;
};

// Filled once before the first open, read only afterwards.
std::unordered_map<GDALDriver*, DriverOpens>& driver_opens() {
  static std::unordered_map<GDALDriver*, DriverOpens> opens;
  return opens;
}

// Every driver's open, whatever library it hands the name to: a name that
// is, or holds, a file check_openable refuses reaches no driver.
GDALDataset* guarded_driver_open(GDALDriver* driver, GDALOpenInfo* info) {
  try {
    check_gdal_name(info->pszFilename);
  } catch (const std::exception& e) {
    OpenableFilesOnly::note(e.what());
    CPLError(CE_Failure, CPLE_OpenFailed, "%s", e.what());
    return nullptr;
  }
  const auto found = driver_opens().find(driver);
  if (found == driver_opens().end()) return nullptr;
  GDALDataset* ds =
      found->second.open != nullptr ? found->second.open(info) : found->second.open_with_driver(driver, info);
  // A driver whose own library opens the file (netCDF, HDF) reads it past
  // the file handler: the files its name hands over are read too.
  if (ds != nullptr) {
    for (const std::string& file : files_named_in(info->pszFilename)) FilesGdalReads::note(file);
  }
  return ds;
}

}  // namespace

void install_gdal_guards() {
  // A plain absolute name reaches the handler of names without a prefix;
  // the manager owns the guard from here on, and the guard the handler it
  // wraps.
  VSIFileManager::InstallHandler("", new GuardedFileHandler(VSIFileManager::GetHandler("/"), false));
  // The network handlers ("/vsicurl/", "/vsicurl_streaming/", and their
  // "?" forms, which the manager keeps under prefixes of their own it does
  // not list): one guard per handler, installed under each of its prefixes
  // (the manager deletes a handler it holds under two prefixes once).
  VSIFilesystemHandler* const plain = VSIFileManager::GetHandler("/");
  std::map<VSIFilesystemHandler*, GuardedFileHandler*> guards;
  char** prefixes = VSIFileManager::GetPrefixes();
  std::vector<std::string> network;
  for (char** prefix = prefixes; prefix != nullptr && *prefix != nullptr; ++prefix) {
    const std::string_view name(*prefix);
    if (!name.starts_with("/vsicurl") || !name.ends_with("/")) continue;
    network.emplace_back(name);
    network.push_back(std::string(name.substr(0, name.size() - 1)) + "?");
  }
  for (const std::string& prefix : network) {
    VSIFilesystemHandler* inner = VSIFileManager::GetHandler(prefix.c_str());
    if (inner == nullptr || inner == plain) continue;
    bool guarded = false;
    for (const auto& [wrapped, guard] : guards) guarded = guarded || inner == guard;
    if (guarded) continue;
    auto& guard = guards[inner];
    if (guard == nullptr) guard = new GuardedFileHandler(inner, true);
    VSIFileManager::InstallHandler(prefix, guard);
  }
  CSLDestroy(prefixes);
  GDALDriverManager* manager = GetGDALDriverManager();
  for (int i = 0; i < manager->GetDriverCount(); ++i) {
    GDALDriver* driver = manager->GetDriver(i);
    if (driver->pfnOpen == nullptr && driver->pfnOpenWithDriverArg == nullptr) continue;
    driver_opens()[driver] = DriverOpens{driver->pfnOpen, driver->pfnOpenWithDriverArg};
    // GDAL calls pfnOpen when it is set, else pfnOpenWithDriverArg, which
    // hands over the driver the guard needs to find the open it wraps.
    driver->pfnOpen = nullptr;
    driver->pfnOpenWithDriverArg = guarded_driver_open;
  }
}

}  // namespace qorv::core::detail
