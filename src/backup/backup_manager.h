#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "backup/asset.h"
#include "backup/backup_error.h"
#include "backup/leftover_file.h"
#include "backup/leftover_list.h"
#include "backup/settle_again.h"
#include "model/db/photo_record.h"
#include "model/model_backup.h"
#include "model/model_state.h"
#include "platform/photo_library.h"

class AssetsLoader;
class DbHelper;
class Device;
class Model;
class TasksQueue;
namespace halvio {
class PhotoLibrary;
}
namespace halvio::backup {
class BackupRun;
}

// Called by an uploader once per photo it took: a null error or one of type
// 0 means success. The result tells whether photos remain to be uploaded.
typedef boost::function<bool(AssetPtr, const Error*)> AssetUploadCallback;

// Keeps the photo library backed up into one folder of one storage device.
//
// There is one manager per process, made through Model::backup on the first
// BackupManager::of call (or by create() directly) and always owned by a boost::shared_ptr. It
// knows which photos of the library the active user has uploaded (the local
// database keeps the list), decides from the Model's sign-in state, the
// phone's network and the backup settings whether it may work now, connects
// the backup device and uploads the missing photos one after another,
// announcing each step through its signals. Every piece of real work runs as a
// named task on the manager's own serial TasksQueue: "rescan_task",
// "connect backup device task" and "upload_next_asset_task".
//
// Threads: every public operation may be called from any thread. Signals are
// emitted on the thread that caused them (the task worker, the photo
// library's loader thread, the Model's switching thread, the caller);
// stateChanged, uploadStarted and uploadFinished with the state mutex held,
// assetsChanged and assetUploaded with the asset mutex held. Slots must not wait for the
// manager's worker; they may read state(), lastError() and uploadedAssets().
//
// Locks: the asset mutex (recursive) guards both photo maps, the backup URL and
// the cellular flag; the state mutex (recursive) guards the current state. The
// asset mutex may be held while the state mutex is taken, never the reverse.
// The run mutex guards the closing flag and the count of running tasks; no
// other lock is taken under it.
//
// End: shutdown() (the Model's destructor calls reset() and then shutdown())
// ends the Model subscriptions and the library's notifications, drops the
// queued tasks, waits for a running task and joins the loader; afterwards
// every operation that would queue work or re-evaluate does nothing (the
// state stays as it was). The destructor runs shutdown() too, and never
// throws.
class BackupManager : public ModelBackup, public boost::enable_shared_from_this<BackupManager> {
 public:
  // A state of the manager; the ten values and their classes are in
  // backup_states.h. Each state object belongs to one manager.
  class State {
   public:
    enum Value : std::int32_t {
      Init = 0,
      Scanning = 1,
      WaitingForConnection = 2,
      WaitingForWiFiConnection = 3,
      WaitingForLogin = 4,
      ConnectingToDevice = 5,
      Uploading = 6,
      BackupCompleted = 7,
      Error = 8,
      BackupDisabled = 9,
    };
    // What the manager does when the Model enters state 0 or 3 in this state;
    // decided under the state mutex, done after it is released.
    enum Reaction { None, UpdateState, Rescan, SwitchToInit };

    State(BackupManager& manager, Value value) : m_manager(manager), m_value(value) {}
    virtual ~State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    virtual Reaction handleModelState(ModelState::Value modelState) {
      (void)modelState;
      return None;
    }
    virtual void enter() {}
    virtual void exit() {}

    Value value() const { return m_value; }

   protected:
    BackupManager& m_manager;

   private:
    const Value m_value;
  };

  // The optional uploader hook: a photo the hook takes (true) it finishes
  // through the completion; a photo it declines (false) goes over SMB.
  // Nothing in this program installs one.
  class Uploader {
   public:
    virtual bool uploadAsset(BackupManager& manager, const std::string& backupUrl, AssetPtr photo,
                             AssetUploadCallback completion) = 0;

   protected:
    ~Uploader() = default;  // never deleted through the hook
  };

  // (bytes written, total bytes) -> false asks the write to stop.
  typedef std::function<bool(std::uint64_t, std::uint64_t)> ProgressReporter;

  // Writes one photo into the backup folder over SMB: everything between
  // picking the photo (the state is Uploading) and recording it as uploaded.
  // Opens the photo's stream through photo->helper() (the manager closes it
  // afterwards) and reports through progress, stopping when it answers false.
  // Returns an Error of type 0 when the photo is whole in the folder under its
  // final name, of type 2 for the folder missing (code 2) or too little free
  // space (code 1). Throws com_tobrant::SMBError for refused requests,
  // PhotoGoneError when the photo can no longer be read from the library,
  // boost::system::system_error with operation_canceled when progress stopped
  // it or the photo's stream ended early, other exceptions for other failures.
  typedef std::function<Error(BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
                              const ProgressReporter& progress)>
      UploadStep;

  // The moments of an upload over SMB at which the process may die, in order:
  // the backup folder answered on the run's connection, what earlier uploads
  // left there not settled yet; the temporary file is named in the list but
  // not made yet; it is made, its creation time not yet in the list; it is
  // whole (not yet named for its rename); the final name is in the list, the
  // rename not taken; the rename is taken; the database records the photo
  // with the others of its commit (recordAfterRename; their entries not yet
  // out of the list).
  enum class UploadPoint { FolderAnswered, TemporaryListed, TemporaryMade, Whole, RenameListed, Renamed, Recorded };

  struct Settings {
    // How long a backup device that is still connecting (or signing in to the
    // peer network while the Model is online) is waited for before the connect
    // counts as failed, Error(2, 3): also the connect the backup asks for
    // itself, so that no try runs longer.
    std::chrono::milliseconds deviceConnectLimit{std::chrono::seconds(20)};
    // The SMB upload of one photo; empty: the built-in one
    // (halvio::backup::uploadPhotoOverSmb).
    UploadStep uploadStep;
    // Called on the task worker at each UploadPoint an SMB upload reaches
    // (tests kill the process there); empty: nothing.
    std::function<void(UploadPoint)> uploadPoint;
    // How long entries of the list of uploads under way that a connected
    // device kept (it refused for a while) wait before they are settled
    // again by themselves, at first and at most.
    halvio::backup::SettleAgain::Timing settleAgain;
    // How many uploads' records wait for one commit at most, and how long
    // the first of them waits at most (recordAfterRename).
    std::size_t recordBatch = 32;
    std::chrono::milliseconds recordWait{500};
  };

  // The manager over library (empty: the Linux photo library of the user's
  // Pictures folder), subscribed to the process-wide Model when there is one,
  // in state Init, with the library's change notifications on.
  static boost::shared_ptr<BackupManager> create(std::shared_ptr<halvio::PhotoLibrary> library = nullptr);
  static boost::shared_ptr<BackupManager> create(std::shared_ptr<halvio::PhotoLibrary> library,
                                                 Settings settings);

  // The manager of model: made on the first call by the factory installed
  // with Model::setBackupManagerFactory, else by create(), and asked to
  // rescan; the same manager afterwards. Never null.
  static boost::shared_ptr<BackupManager> of(Model& model);

  // For create() only (boost::make_shared needs a public constructor).
  struct Key {
   private:
    Key() = default;
    friend class BackupManager;
  };
  BackupManager(Key, std::shared_ptr<halvio::PhotoLibrary> library, Settings settings);
  ~BackupManager() override;
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // Signals.
  boost::signals2::signal<void(BackupManager&, State::Value)> stateChanged;
  boost::signals2::signal<void(BackupManager&, const AssetsMap& uploaded, unsigned long toUploadCount)>
      assetsChanged;
  // One photo joined the uploaded map (it was recorded as backed up), just
  // before the assetsChanged that announces it: a view of the map can add
  // it alone. Any other change of the uploaded map (a scan, a library that
  // could not be listed) comes as assetsChanged without it.
  boost::signals2::signal<void(BackupManager&, AssetPtr)> assetUploaded;
  boost::signals2::signal<void(BackupManager&, AssetPtr)> uploadStarted;
  boost::signals2::signal<void(BackupManager&, AssetPtr, float)> uploadProgress;
  boost::signals2::signal<void(BackupManager&, AssetPtr, bool success)> uploadFinished;

  // Queues "rescan_task", emptying the queue first.
  void rescan() override;
  // Re-evaluates what to do now: rescan when both maps are empty, else
  // BackupDisabled (no folder), BackupCompleted (nothing to upload),
  // WaitingForConnection (no network, or signed in offline), the connect task
  // (Wi-Fi, or cellular allowed) or WaitingForWiFiConnection.
  void updateState();
  // Stores the backup folder's smb URL (empty: backup off) and whether the
  // cellular network may be used, then updateState(); a folder set where
  // there was none or another one lists the library first (rescan), unless
  // a listing is under way or queued, which decides with it.
  void setBackupUrl(const std::string& backupUrl, bool useCellular);
  // Queues "connect backup device task" (emptying the queue first), then
  // announces the current state again.
  void connectBackupDevice();
  // In Uploading or BackupCompleted: queues "upload_next_asset_task",
  // replacing one still queued.
  void uploadNextAsset();
  // Switches to Init. Never throws.
  void reset() override;
  // Tries again after the last error: updateState(), except after a type-2
  // code above 3 (nothing). The backup URL is never touched: a folder that
  // is gone, a full device or access refused stays the error, with its
  // cause, until the cause is gone or the user chooses another folder.
  void retry();
  // Records one photo of the to-upload map as uploaded: in the database
  // (failures ignored), in the uploaded map, announced by assetsChanged.
  void markAssetUploaded(const std::string& name);
  // See the class comment. Idempotent; never throws.
  void shutdown() override;
  // The first step of the program's end, while the links to the devices
  // are still open (before the peer network's sign-out closes the tunnels):
  // nothing new starts (as after shutdown), and the task running now ends;
  // a running upload stops at its next progress report, and its write
  // removes the temporary file over the connection it uses and takes the
  // entry out of the list of uploads under way. Waits for that until
  // `until`; an upload the device has not let end by then (a device that
  // does not answer) is cut off (its session given up: BackupRun::cutOff),
  // its entry left for the device's next answer, and waited for a moment
  // more (kCutOffGrace). True when the task has ended. shutdown() still
  // follows (the Model's end). Any thread but the task worker; never throws.
  bool stopBefore(std::chrono::steady_clock::time_point until);
  static constexpr std::chrono::milliseconds kCutOffGrace{1000};

  State::Value state() const;
  // The error of the Error state; type 0, code 0, no message in any other.
  Error lastError() const;
  // The failure of the last try while nothing has gone up since: what the
  // Error state holds, and what stays known while the next try runs
  // (connecting, scanning); type 0 once a photo went up, or the backup was
  // switched off or reset. A new failure replaces it.
  Error lastFailure() const;
  AssetsMap uploadedAssets() const;
  // The number of photos still to upload.
  std::size_t toUploadCount() const;
  // The photos of the library not yet taken for upload because they may
  // still be being written (the last listing held them back:
  // PhotoLibrary::stillWritten), or changed after the listing that chose
  // them; a listing takes them once they have settled. Not backed up yet:
  // the photos tab counts them as left, and never says that all photos are
  // backed up while there are any.
  std::size_t waitingCount() const;
  // The names of the library's photos the last scan found (both maps): the
  // photos whose temporary files an upload may take for its own leftovers.
  std::vector<std::string> photoNames() const;
  std::string backupUrl() const;
  bool useCellularData() const;
  // How long one try may wait for the backup device
  // (Settings::deviceConnectLimit): the connect and each settling of what
  // earlier uploads left, whether before the first photo or before each.
  std::chrono::milliseconds tryLimit() const { return m_settings.deviceConnectLimit; }
  // The library's photo of that name (from the last scan); null when the
  // last scan did not find it, or before the first.
  AssetPtr libraryPhoto(const std::string& name) const;
  // Whether a scan has listed the library (what photoNames and libraryPhoto
  // say is then the library's).
  bool libraryListed() const;
  // Why the last scan could not list the photo library, in the user's words
  // ("~/Pictures: No such file or directory"); empty when it could, or before
  // the first scan. While it is set the state is BackupDisabled (backup off)
  // or Error with this text (type 1), which only a new scan can end: the
  // folder's watcher, the library's periodic listing or retry().
  std::string libraryProblem() const;
  // What the last scan's listing of the library left out that the user may
  // take for photos (PhotoLibrary::leftOut: folders too deep, folders and
  // photos that could not be read), one line each; the photos tab names them
  // rather than say that all photos are backed up.
  std::vector<std::string> leftOut() const;
  // The device whose key is the backup URL's host; null when there is none.
  boost::shared_ptr<Device> backupDevice() const;

  // The list of what uploads have under way on the device, kept in the
  // Documents folder ("backup-leftovers", written whole and flushed to the
  // disk before it counts, URLs without user names or passwords, at most
  // kMaxLeftovers entries; leftover_list.h has its lines): the hidden
  // temporary file of each upload, named for the run before it is made and
  // on the disk with the device's creation time once it is made (before its
  // first byte is written: a line without it is never acted on), and,
  // once it is whole, the final name it is about to be renamed to. An entry
  // stays while the device may still hold its temporary file (an upload that
  // failed could not remove it: the connection broke, another session of the
  // device held the file; the process was killed), whatever folder or device
  // the backup uses by then. removeLeftovers acts on it as soon as its device
  // answers again (when an upload starts, when the backup device is
  // connected, and when a device of the list answers anyone else, which for
  // the backup device also tries a backup that failed again, at most once in
  // kAnswerInterval), so a retry of the same photo finds its own temporary
  // name free again, and a rename a kill cut short is finished from what the
  // device shows.
  //
  // listLeftover names entry (replacing the entry of the same temporary
  // URL) and returns why the list could not be written, empty when it was;
  // an entry that could not be written is not kept. forgetLeftover takes the
  // entry of the temporary URL out.
  std::string listLeftover(const halvio::backup::LeftoverEntry& entry);
  void forgetLeftover(const std::string& temporaryUrl);
  // Takes out the entry of a photo recorded as backed up, leaving its line
  // in the file until the list is written next: the next photo's entry, or
  // the end of the run (endRun). A run of photos thus keeps its list file
  // (and the spare beside it) instead of removing and making it again for
  // each photo. A kill meanwhile leaves the line, which the next start
  // settles as it settles a kill right after the record: the photo is
  // whole under its final name and recorded.
  void forgetRecordedLeftover(const std::string& temporaryUrl);
  static constexpr std::size_t kMaxLeftovers = halvio::backup::kMaxLeftoverEntries;
  // Acts once on each entry whose device answers now (the backup device
  // while the backup works with it, any other device of the Model's list
  // while it is connected), on the caller's thread, blocking on the device,
  // and only on what the rule lets it touch: an entry that is not one of
  // this backup's own (leftoverRejection) or, once the account's device
  // list is known, names none of its devices (deviceRejection) is dropped
  // from the list and logged, never acted on. Its temporary file is removed
  // when the folder lists it under exactly its name and it is the file the
  // upload made (the creation time the entry carries; for an entry without
  // one, while its photo is not recorded as backed up): a file another
  // client made under that name since is left alone, and the entry dropped. In the backup
  // folder an entry with a final name is finished as the device shows it
  // (halvio::backup::settleLeftover): a whole temporary file is renamed and
  // recorded, a file under the final name that holds the photo's bytes is
  // recorded; anything else is removed or let be, and the photo goes up
  // again. What could not be done (the device did not answer) stays.
  // Returns how many entries stay. A failure to act on an entry is logged
  // once until it changes or the entry goes. Where: every entry, or those
  // in the backup folder only (what an upload needs before it claims its
  // temporary name). Until: the end of the try the settling is part of;
  // each entry's exchanges with its device end by then, and the entries not
  // reached by then wait. Waited: set when the limit came while a device was
  // asked, saying which and what for (the try ends with it). Afterwards a
  // connected device that keeps entries is settled again by itself
  // (m_settleAgain, Settings::settleAgain) until they are gone or the device
  // is not connected.
  enum class LeftoverScope { Everywhere, BackupFolder };
  using TryEnd = std::chrono::steady_clock::time_point;
  std::size_t removeLeftovers(LeftoverScope where = LeftoverScope::Everywhere,
                              std::optional<TryEnd> until = std::nullopt, std::string* waited = nullptr);
  std::size_t leftoverCount() const;
  std::vector<halvio::backup::LeftoverEntry> leftovers() const;

  // Records the photo as uploaded by the active user: in the database and,
  // when the photo is in the to-upload map, in the uploaded map (announced
  // by assetsChanged). False when the database refused (logged).
  bool recordUpload(const PhotoRecord& photo);
  // A photo whose upload is whole under its final name (its entry, of
  // temporaryUrl, in the list of uploads under way with that name and its
  // file's creation time): it counts as uploaded at once, and is recorded
  // with the next photos in one commit, after which their entries go in one
  // write of the list: when Settings::recordBatch wait, when the first has
  // waited as long as Settings::recordWait says, when the run ends
  // (flushRecords). A kill before
  // leaves the entries, which the next answer of the device settles: the
  // file under the final name read back and recorded. Task worker only.
  void recordAfterRename(const PhotoRecord& photo, const std::string& temporaryUrl);
  // Records what waits (above) and takes the entries out of the list. A
  // database that refuses leaves them in the list (logged), to be settled
  // at the device's next answer. Any thread.
  void flushRecords();
  // The run of uploads into backupUrl (backup_run.h: its one SMB session and
  // the folder's names): the first call of a run makes it, later calls with
  // the same URL return the same run. The run ends, and its connection with
  // it, when the queue of photos is empty, an upload fails or is stopped, a
  // new connect of the backup device begins, or the manager shuts down.
  // Task worker only.
  std::shared_ptr<halvio::backup::BackupRun> backupRun(const std::string& backupUrl);

  // Whether the photo of this name counts as uploaded (the uploaded map).
  bool isUploaded(const std::string& name) const;
  // Takes the photo out of the to-upload map until the next scan (it can no
  // longer be read: deleted or moved while it was uploaded), announced by
  // assetsChanged.
  void dropFromUpload(const std::string& name);
  // The record of a photo the backup sent before and has queued again
  // because the photo has another size than the record says (it may have
  // grown since a cut copy was sent: the upload sends it again over that
  // copy when the device's copy is one it has grown from); nothing for any
  // other photo.
  std::optional<PhotoRecord> sentBefore(const std::string& name) const;
  // Takes such a photo out of the to-upload map into the uploaded one: the
  // device holds no copy it has grown from (it was edited after it was
  // whole, or the device's copy was changed), so it is not sent again while
  // it stays the version now listed (its size and write time). Announced by
  // assetsChanged.
  void leaveAsSent(const std::string& name, const halvio::PhotoVersion& now);
  // Takes the photo out of the to-upload map into the waiting ones (it
  // changed after the listing that chose it: it is being written), and asks
  // for a listing once the backup is no longer busy. Announced by
  // assetsChanged.
  void waitForListing(const std::string& name);

  // Tells the test hook (Settings::uploadPoint) that an upload reached point.
  void reached(UploadPoint point) const {
    if (m_settings.uploadPoint) m_settings.uploadPoint(point);
  }

  void setUploader(Uploader* uploader) { m_uploader.store(uploader); }
  Uploader* uploader() const { return m_uploader.load(); }

  // The Model's signals (subscribed by create()).
  void modelStateChanged(ModelState::Value modelState);
  void onConnectionTypeChanged(std::int32_t type);

 private:
  friend class UploadingState;
  friend class ErrorState;

  void start();
  void changeState(std::unique_ptr<State> next);
  // Whether error differs from the failure logged last (which it becomes);
  // see changeState for when that is forgotten.
  bool isNewFailure(const Error& error);
  void forgetLoggedFailure();
  // Names of tasks the queue is asked about.
  static constexpr char kRescanTask[] = "rescan_task";
  static constexpr char kSettleAgainTask[] = "settle again task";
  static constexpr char kAnsweredTask[] = "device answered task";
  void queueTask(void (BackupManager::*task)(), const char* name, int flags);
  // Queues task with the queue emptied first, all but the waiting tasks no
  // other task stands in for (the settles of the lists of work under way).
  void queueTaskClearingQueue(void (BackupManager::*task)(), const char* name);
  void runTask(void (BackupManager::*task)(), const char* name);
  bool closing() const { return m_closing.load(); }
  // Sets the closing flag (waking the waits that watch it) and drops the
  // queued tasks.
  void beginClosing();
  // Waits until no task runs (or the caller is the one running), until
  // `until` when given; true when none runs.
  bool waitForTask(std::optional<TryEnd> until);
  // Waits up to limit for shutdown(); true when it came.
  bool waitForClosing(std::chrono::milliseconds limit);

  // Tasks.
  void doRescan();
  void doConnectBackupDevice();
  void doUploadNextAsset();

  // Scanning (loader thread).
  void onAssetsLoaded(AssetsMap& library);
  void onLibraryFailed(const std::string& reason);
  void onLibraryChanged();
  // The photos the database records as uploaded (any thread, no lock);
  // their records too when asked.
  static AssetsMap readUploadedAssets(PhotoRecords* records = nullptr);
  // Splits the library into the photos recorded as uploaded and the rest.
  // A recorded photo listed with another size than its record (both known)
  // goes to the rest, its record into sendAgain, unless leftAsSent holds it
  // at the version listed now.
  static void sortLibrary(const AssetsMap& library, const AssetsMap& recorded, const PhotoRecords& records,
                          const std::map<std::string, halvio::PhotoVersion>& leftAsSent, AssetsMap& uploaded,
                          AssetsMap& toUpload, std::map<std::string, PhotoRecord>& sendAgain);
  void decideAfterScan(const std::string& backupUrl, bool useCellular);
  // Switches to BackupCompleted; then lists the library when a listing was
  // asked for while the backup was busy.
  void complete();

  // Connecting and uploading.
  // endedBefore: the device's connectsEnded() when the try began; a connect
  // that ended since (another asker's) is the try's connect too.
  bool connectWithinLimit(Device& device, TryEnd deadline, std::uint64_t endedBefore);
  // Follows the answers of the backup device and of every device the list
  // of uploads under way names: leftovers go, and a backup that failed is
  // tried again at once.
  void watchAnswers();
  void watchAnswers(const std::vector<boost::shared_ptr<Device>>& devices);
  void onDeviceAnswered(Device& device);
  void doAfterAnswer();
  // The timer's settling of what a connected device kept (m_settleAgain).
  void doSettleAgain();
  // Tells m_settleAgain, after a settling, which devices of the entries it
  // began with keep entries.
  void reportSettled(const std::vector<halvio::backup::LeftoverEntry>& before);
  // The folder of the entry's temporary file as an smb URL to act in: with
  // the backup folder's credentials when it is that folder, else with the
  // credentials the Model keeps for that share (none: the account's).
  std::string actingFolderUrl(const halvio::backup::LeftoverEntry& entry, const std::string& backupUrl) const;
  // The cause of a try that reached its limit while the device was asked:
  // waitedFor says what for.
  std::string overLimit(const std::string& device, const std::string& waitedFor) const;
  void loadLeftovers();
  // Writes the list (with m_leftoverMutex held); why it could not, or empty.
  std::string saveLeftovers(halvio::backup::ListWrite write);
  // Drops the entry of the temporary URL, logging why (with the mutex not held).
  void dropLeftover(const std::string& temporaryUrl, const std::string& why);
  static constexpr std::chrono::seconds kAnswerInterval{10};
  void uploadOverSmb(const AssetPtr& photo, const std::string& backupUrl);
  // Ends the run (backupRun), its connection disconnected on the caller's
  // thread once no upload uses it.
  void endRun();
  // Ends a try in next only while the backup still goes to the folder the
  // try began with (url): turned off or moved to another folder meanwhile,
  // the setting's own change decided the state (off, or a new try) and this
  // try ends in silence, no failure shown or logged. True when next was taken.
  bool endTryIn(const std::string& url, std::unique_ptr<State> next);
  // Writes the record of one upload by the active user through the open
  // database (opened on first use, opened again after a failure); with
  // m_recordMutex held. Throws what the database throws.
  void writeRecord(const PhotoRecord& photo);
  // flushRecords with m_recordMutex held.
  void flushRecordsLocked();
  // The temporary URLs (without credentials) of the entries whose photos
  // wait for their record.
  std::set<std::string> entriesWaitingForRecord();
  // what, with the backup device's name before it unless it names it already.
  std::string namingTheDevice(const std::string& what) const;
  ProgressReporter progressReporter(const AssetPtr& photo);
  AssetUploadCallback uploaderCompletion();

  AssetsMap m_toUpload;                     // guarded by m_assetMutex
  AssetsMap m_uploaded;                     // guarded by m_assetMutex
  mutable boost::recursive_mutex m_assetMutex;
  // Held while the database's record of uploaded photos is read or written
  // and the maps follow it, so that a scan and an upload's record never
  // cross; taken before the asset mutex, never by the screens.
  std::mutex m_recordMutex;
  std::unique_ptr<DbHelper> m_records;  // guarded by m_recordMutex: the database the records go to
  // Guarded by m_recordMutex: the records waiting for one commit
  // (recordAfterRename), with their entries' temporary URLs, and since when
  // the first has waited.
  std::vector<std::pair<PhotoRecord, std::string>> m_waitingRecords;
  std::chrono::steady_clock::time_point m_firstRecordWaits;
  std::mutex m_backupRunMutex;  // guards m_backupRun
  std::shared_ptr<halvio::backup::BackupRun> m_backupRun;
  std::string m_backupUrl;                  // guarded by m_assetMutex
  bool m_useCellular = false;               // guarded by m_assetMutex
  std::string m_libraryProblem;             // guarded by m_assetMutex
  std::vector<std::string> m_leftOut;       // guarded by m_assetMutex

  const std::shared_ptr<halvio::PhotoLibrary> m_library;
  std::unique_ptr<AssetsLoader> m_loader;
  const Settings m_settings;

  boost::signals2::scoped_connection m_modelStateConnection;
  boost::signals2::scoped_connection m_connectionTypeConnection;
  std::atomic<Uploader*> m_uploader{nullptr};

  boost::shared_ptr<TasksQueue> m_tasks;

  std::unique_ptr<State> m_state;  // guarded by m_stateMutex; never empty after construction
  std::optional<Error> m_loggedFailure;  // guarded by m_stateMutex
  mutable boost::recursive_mutex m_stateMutex;

  std::mutex m_runMutex;  // guards m_running and m_taskThread; m_closing is written under it
  std::condition_variable m_runCond;
  std::atomic<bool> m_closing{false};
  int m_running = 0;
  std::thread::id m_taskThread;  // the worker running a task, when m_running

  mutable std::mutex m_leftoverMutex;  // guards m_leftovers, m_leftoversUnsaved and m_answers
  std::vector<halvio::backup::LeftoverEntry> m_leftovers;
  bool m_leftoversUnsaved = false;  // the file still has lines m_leftovers no longer has
  // Writes the list when the file still has the lines of recorded photos.
  void saveForgottenLeftovers();
  // The devices followed (the backup device, those the list names), by key.
  std::map<std::string, boost::signals2::scoped_connection> m_answers;
  boost::signals2::scoped_connection m_devicesChanged;  // the Model's list
  std::optional<std::chrono::steady_clock::time_point> m_lastAnswerTask;
  std::map<std::string, std::string> m_settleFailures;  // temporary URL -> the failure logged last
  std::atomic<bool> m_backupDeviceAnswered{false};  // since the last "device answered task"
  bool m_listed = false;  // guarded by m_assetMutex: a scan listed the library
  // Guarded by m_assetMutex: a listing was asked of the loader and has not
  // reported yet (it reads the backup folder when it does).
  bool m_listingUnderWay = false;
  std::vector<std::string> m_waiting;  // guarded by m_assetMutex: see waitingCount
  // Guarded by m_assetMutex: see sentBefore and leaveAsSent.
  std::map<std::string, PhotoRecord> m_sendAgain;
  std::map<std::string, halvio::PhotoVersion> m_leftAsSent;
  // The library changed (or a held-back photo settled) while the backup was
  // busy: listed as soon as it is done.
  std::atomic<bool> m_listingDue{false};
  // Last, so that it ends first: its timer queues doSettleAgain.
  halvio::backup::SettleAgain m_settleAgain;
};
