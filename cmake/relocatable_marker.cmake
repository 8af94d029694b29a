# Run by cpack while it stages the relocatable archive (CPACK_INSTALL_SCRIPTS), never by
# `cmake --install`: the marker tells the updater that the unpacked folder is the program's own,
# so that an update replaces it whole. A prefix the program shares with others (/usr, ~/.local)
# never carries it.
file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/kelvane/relocatable"
     "This folder is a relocatable Kelvane: an update replaces it whole.\n")
