#pragma once

// What the Model needs of the photo backup it holds. The backup library, above
// this one, implements it (BackupManager) and reaches its manager through
// BackupManager::of(model): the Model makes the backup on first use, asks it
// to rescan, and ends it in its own destructor while the Model is still whole.
class ModelBackup {
 public:
  virtual ~ModelBackup() = default;

  // Queues a scan of the photo library.
  virtual void rescan() = 0;
  // Back to the first state (a running upload stops at its next progress
  // report). Never throws.
  virtual void reset() = 0;
  // Ends the backup's work: drops what is queued, waits for what runs and
  // stops its notifications. Idempotent; never throws.
  virtual void shutdown() = 0;
};
