# A device of the core built beside it until the run takes it up: the first assignment and the exhaustive
# search from a BLAS matrix product.

set(BLA_VENDOR OpenBLAS)
find_package(BLAS REQUIRED)
add_library(vexo_first_pass_gemm STATIC ${PROJECT_SOURCE_DIR}/core/first_pass_gemm.cpp)
target_include_directories(vexo_first_pass_gemm PUBLIC ${PROJECT_SOURCE_DIR}/core)
target_link_libraries(vexo_first_pass_gemm PUBLIC vexo_core BLAS::BLAS)
