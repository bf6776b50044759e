#pragma once

#include <string>

#include "media/upnp_object.h"
#include "model/file_set.h"

// Pairs the children of a folder listing with the media server's objects of
// the same folder, so that a screen can show their thumbnails.
//
// A folder is paired with a container, a file with a non-container; both are
// looked up by title: first the name's stem (the name without its last
// extension), then the whole name. A file also needs an object whose first
// resource has exactly the file's size. The object a child is paired with is
// removed from the candidates, so each object goes to one child only; the
// others of its title stay for the children whose title and size they have.
//
// Plain computation on the caller's thread; the children get copies of their
// objects (File::setUpnpItem).

// The name without its last extension: "a.tar.gz" -> "a.tar", "README" ->
// "README", ".profile" -> "" (its only '.' leads), "." and ".." unchanged.
std::string mediaStem(const std::string& name);

// Sorts the candidates as the lookup needs them: containers (type 1) first,
// then titles as unsigned bytes, a prefix before the longer title.
void sortMediaCandidates(UPnP::ItemList& candidates);

// Pairs each child, in the set's order, with a candidate (sorted by
// sortMediaCandidates) and removes the candidates it paired. Children without a
// match keep whatever media item they had.
void pairWithMediaObjects(const FileSet& children, UPnP::ItemList& candidates);
