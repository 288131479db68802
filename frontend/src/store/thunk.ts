import { createAsyncThunk } from '@reduxjs/toolkit';
import { errorText } from '../bridge';
import type { AppDispatch, RootState } from './index';

export const createAppThunk = createAsyncThunk.withTypes<{
  state: RootState;
  dispatch: AppDispatch;
  rejectValue: string;
}>();

// Runs a thunk body and turns any failure into the rejection text.
export async function asText<T>(
  body: () => Promise<T>,
  rejectWithValue: (text: string) => unknown,
): Promise<T> {
  try {
    return await body();
  } catch (error) {
    throw rejectWithValue(errorText(error));
  }
}

// The text of a rejected action: the command's error, or the thunk's own failure.
export function rejectionText(action: { payload?: string; error: { message?: string } }): string {
  return action.payload ?? action.error.message ?? '';
}
