// The run-wide state: one record, owned by the main thread for the whole run.
#ifndef UPDATER_UPDATE_SESSION_H_
#define UPDATER_UPDATE_SESSION_H_

#include <cstdint>
#include <string>

#include "platform/http.h"
#include "update/signature.h"

struct VersionNumbers {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
};

struct UpdateSession {
  // Update mode's five parameters, exactly as received.
  std::string product_name;
  std::string installed_version_text;
  std::string check_url;
  std::string archive_url;
  std::string executable_name;

  std::string cleanup_target;  // cleanup mode's program to launch
  VersionNumbers installed_version;
  std::string updater_version;
  std::string archive_file_name;
  // The archive's Content-Length, exact (a double holds every whole number
  // up to 2^53), and in whole megabytes for the question; 0 until known.
  double archive_size_bytes = 0.0;
  double archive_size_mb = 0.0;
  HttpTransferHandle transfer;  // the archive download, once started
  // The archive file the download created, so that no other file taken
  // under its name is ever extracted.
  bool archive_identity_known = false;
  FileIdentity archive_identity;
  // Whether this run holds the folder's lock, and whether the folder was
  // found whole (or put back whole) under it.
  bool folder_locked = false;
  bool folder_recovered = false;
  // Whether this run wrote "unzip.exe" whole itself: only then is it run.
  bool extraction_tool_written = false;
  FileIdentity extraction_tool_identity;
  int downloading = 0;  // 0 or 1: ticks are handled only while 1

  // Whether this run is the elevated part of an update in a folder that the
  // user cannot write: started by the user's run, it never asks and never
  // starts the application, and says through `exit_code` whether the
  // user's run should start it.
  bool elevated = false;
  int exit_code = 0;  // the process's, at end_program

  // Signed releases: with the vendor's key (the optional sixth parameter)
  // only an archive that the vendor signed is installed.
  std::string public_key_text;  // as received; "" for none
  bool has_public_key = false;
  PublicKey public_key = {};
  SignatureFile signature;  // the release's, fetched by the check
  // The archive's hash, with a key only: fed by the transfer's reading
  // thread behind the worker's writes, complete once the transfer has
  // published its success, and read on the main thread only after that.
  FileHash archive_hash;
};

// The one instance; every field empty or zero until start-up fills it.
extern UpdateSession g_session;

#endif  // UPDATER_UPDATE_SESSION_H_
