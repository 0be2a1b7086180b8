function [C, labels, sse] = lloyd_oracle(X, C, maxiter)
  % Plain Lloyd iteration from the centers C, counted as the clustering core counts passes: every pass assigns
  % each point to its nearest center, stops when no label changed, and otherwise moves each center to the
  % mean of its points. After maxiter center updates (0: no limit) the points are assigned once more to the
  % moved centers and the run ends. Fails on data where a cluster empties: the oracle does not re-seed.
  labels = nearest_oracle(X, C);
  passes = 0;
  while true
    for j = 1:columns(C)
      members = labels == j;
      if ~any(members)
        error('vexo:test', 'lloyd_oracle: cluster %d emptied; choose other data', j);
      end
      C(:, j) = sum(X(:, members), 2) / nnz(members);
    end
    passes = passes + 1;
    moved = nearest_oracle(X, C);
    if (maxiter ~= 0 && passes == maxiter) || isequal(moved, labels)
      labels = moved;
      break;
    end
    labels = moved;
  end
  sse = sum(sum((X - C(:, labels)) .^ 2, 1));
end
