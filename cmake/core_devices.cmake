# Devices of the core built beside it until the run takes them up: rand() drawn many values at a time with
# re-seeds and random starts from one pass over the keys, and the searches from a BLAS matrix product.
add_library(vexo_permutation_scan STATIC
  ${PROJECT_SOURCE_DIR}/core/random_keys.cpp ${PROJECT_SOURCE_DIR}/core/permutation_scan.cpp)
target_include_directories(vexo_permutation_scan PUBLIC ${PROJECT_SOURCE_DIR}/core)
target_link_libraries(vexo_permutation_scan PUBLIC vexo_core)

set(BLA_VENDOR OpenBLAS)
find_package(BLAS REQUIRED)
add_library(vexo_first_pass_gemm STATIC ${PROJECT_SOURCE_DIR}/core/first_pass_gemm.cpp)
target_include_directories(vexo_first_pass_gemm PUBLIC ${PROJECT_SOURCE_DIR}/core)
target_link_libraries(vexo_first_pass_gemm PUBLIC vexo_core BLAS::BLAS)
