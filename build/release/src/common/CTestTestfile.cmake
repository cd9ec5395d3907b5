# CMake generated Testfile for 
# Source directory: /work/main/src/common
# Build directory: /work/main/build/release/src/common
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
