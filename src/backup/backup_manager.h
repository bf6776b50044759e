#pragma once

// What the Model needs of the photo backup. The Model makes the manager on
// first use through the factory it is given (Model::setBackupManagerFactory),
// holds it by a shared pointer and resets it when the Model itself ends.
class BackupManager {
 public:
  virtual ~BackupManager() = default;

  // Queues a rescan of the photo library on the manager's own queue, emptying
  // that queue first, and returns at once.
  virtual void rescan() = 0;

  // Puts the manager back into its initial state. Must not throw: the Model
  // calls it from its destructor.
  virtual void reset() = 0;
};
