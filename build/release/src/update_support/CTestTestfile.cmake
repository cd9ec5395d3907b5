# CMake generated Testfile for 
# Source directory: /work/main/src/update_support
# Build directory: /work/main/build/release/src/update_support
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
