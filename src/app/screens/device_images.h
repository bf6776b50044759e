#pragma once

#include <QIcon>
#include <QString>
#include <string>

namespace halvio::app {

// The picture of a device: the image base name of its model (spaces removed,
// lower case, exact match in the model table; the storage device's own
// picture otherwise), with ".png" when it is connected, else "_Offline.png".
QString imageNameForDevice(const std::string& model, bool connected);

// The picture itself, drawn for an image name made by imageNameForDevice
// (a storage box or a router; grey for the offline variant).
QIcon deviceImage(const QString& imageName);

}  // namespace halvio::app
