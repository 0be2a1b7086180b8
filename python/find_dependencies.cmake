# Whether the Python package can be built: the interpreter of VEXO_PYTHON with its development files and
# numpy, and pybind11's CMake package. Sets VEXO_PYTHON_FOUND, the default of the option VEXO_BUILD_PYTHON.
# Debian's own interpreter by default: that is where Debian installs numpy, pybind11 and scikit-learn.
if(EXISTS /usr/bin/python3)
  set(vexo_default_python /usr/bin/python3)
else()
  set(vexo_default_python python3)
endif()
set(VEXO_PYTHON ${vexo_default_python} CACHE FILEPATH "The Python interpreter the package vexo is built for")
set(Python_EXECUTABLE ${VEXO_PYTHON})
set(VEXO_PYTHON_FOUND OFF)
find_package(Python COMPONENTS Interpreter Development.Module NumPy QUIET)
if(Python_FOUND AND Python_NumPy_FOUND)
  # An extension must be built for the interpreter's word size (not in the 32-bit build of the programs).
  execute_process(COMMAND ${Python_EXECUTABLE} -c "import struct; print(struct.calcsize('P'))"
                  OUTPUT_VARIABLE vexo_python_pointer_size OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(vexo_python_pointer_size STREQUAL CMAKE_SIZEOF_VOID_P)
    # pybind11 then uses the interpreter found here instead of looking for one of its own.
    set(PYBIND11_FINDPYTHON ON)
    find_package(pybind11 CONFIG QUIET)
    if(pybind11_FOUND)
      set(VEXO_PYTHON_FOUND ON)
    endif()
  endif()
endif()
if(VEXO_SANITIZE OR VEXO_FUZZ)
  set(VEXO_PYTHON_FOUND OFF)
endif()
